#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace ovc::grab {

using Clock = std::chrono::steady_clock;

// A frame copied out of a callback: 32-bit BGRA rows, `stride` bytes apart.
struct Frame {
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  std::vector<uint8_t> pixels;

  bool empty() const { return width <= 0 || height <= 0; }
};

// Copies a delivered frame into `into`, reusing its memory. With `packed` the
// stride padding is dropped (stride becomes 4 * width); otherwise the rows are
// kept as delivered, in one copy.
void copyFrame(Frame& into, int32_t width, int32_t height, const uint8_t* base, int32_t stride,
               bool packed);

}  // namespace ovc::grab
