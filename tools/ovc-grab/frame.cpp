/*
 * Copies a delivered picture into a reusable buffer, as one block where the row layout allows it
 * and row by row where padding has to go.
 */
#include "frame.h"

#include <cstring>

namespace ovc::grab {

void copyFrame(Frame& into, int32_t width, int32_t height, const uint8_t* base, int32_t stride,
               bool packed) {
  const size_t rowBytes = size_t(width) * 4;
  const size_t rows = size_t(height);
  into.width = width;
  into.height = height;
  if (packed || size_t(stride) == rowBytes) {
    into.stride = int32_t(rowBytes);
    into.pixels.resize(rowBytes * rows);
    if (size_t(stride) == rowBytes) {
      std::memcpy(into.pixels.data(), base, rowBytes * rows);
    } else {
      for (size_t r = 0; r < rows; ++r) {
        std::memcpy(into.pixels.data() + r * rowBytes, base + r * size_t(stride), rowBytes);
      }
    }
  } else {
    // The last row may end right after its pixels: copy no byte beyond them.
    into.stride = stride;
    // Width 2, height 3 and stride 12 give 12 * 2 + 8 = 32 bytes, not 36. Height must be at least
    // 1.
    into.pixels.resize(size_t(stride) * (rows - 1) + rowBytes);
    std::memcpy(into.pixels.data(), base, into.pixels.size());
  }
}

}  // namespace ovc::grab
