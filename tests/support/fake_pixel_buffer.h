#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/service/pixel_buffer.h"

namespace ovc::test {

// A pixel buffer whose geometry and memory a test chooses, and which records
// every lock and unlock of its base address. Thread-safe.
class FakePixelBuffer final : public platform::PixelBuffer {
 public:
  struct LockEvent {
    bool lock;  // false: an unlock
    platform::PixelBufferLockFlags flags;
    bool operator==(const LockEvent&) const = default;
  };

  // Real memory: height rows of bytesPerRow bytes, each pixel patternPixel(x, y),
  // every byte past 4 * width in a row kPaddingByte.
  static std::shared_ptr<FakePixelBuffer> patterned(size_t width, size_t height,
                                                    size_t bytesPerRow);
  // Reports the geometry but yields a null base address, as a failed lock does.
  static std::shared_ptr<FakePixelBuffer> withoutBaseAddress(size_t width, size_t height,
                                                             size_t bytesPerRow);
  // Reports a geometry larger than its memory (one small block): for sizes that
  // must never be read, such as those that do not fit the callback's int32_t.
  static std::shared_ptr<FakePixelBuffer> oversized(size_t width, size_t height,
                                                    size_t bytesPerRow);

  static constexpr uint8_t kPaddingByte = 0xEE;
  // B, G, R, A of the pixel at column x, row y of a patterned buffer.
  static std::array<uint8_t, 4> patternPixel(size_t x, size_t y);

  int32_t lockBaseAddress(platform::PixelBufferLockFlags flags) override;
  int32_t unlockBaseAddress(platform::PixelBufferLockFlags flags) override;
  const uint8_t* baseAddress() const override;
  size_t width() const override { return width_; }
  size_t height() const override { return height_; }
  size_t bytesPerRow() const override { return bytesPerRow_; }

  // The memory itself, whatever baseAddress() reports: null for
  // withoutBaseAddress(), one small block for oversized().
  const uint8_t* memory() const { return memory_.empty() ? nullptr : memory_.data(); }

  size_t lockCount() const;
  size_t unlockCount() const;
  // Locks minus unlocks so far.
  int lockDepth() const;
  std::vector<LockEvent> events() const;

 private:
  FakePixelBuffer(size_t width, size_t height, size_t bytesPerRow, std::vector<uint8_t> memory,
                  bool hasBaseAddress);

  const size_t width_;
  const size_t height_;
  const size_t bytesPerRow_;
  const std::vector<uint8_t> memory_;
  const bool hasBaseAddress_;

  mutable std::mutex mutex_;
  std::vector<LockEvent> events_;
};

}  // namespace ovc::test
