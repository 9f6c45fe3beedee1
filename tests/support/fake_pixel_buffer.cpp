/*
 * Builds pixel buffers of a chosen geometry and keeps a log of their lock calls. Three factories
 * feed one private constructor and differ in the memory they pass and in whether a base address is
 * reported. Geometry and memory are const after construction and are read without the mutex, which
 * guards the event list alone; the counts and the depth are worked out from that list at each
 * call.
 */
#include "fake_pixel_buffer.h"

#include <algorithm>
#include <stdexcept>

namespace ovc::test {

using platform::PixelBufferLockFlags;

// The casts keep the low 8 bits, so the values repeat after 256 columns or rows. For x = 300, y =
// 2 the bytes are 44, 2, 78 (2126 mod 256) and 255.
std::array<uint8_t, 4> FakePixelBuffer::patternPixel(size_t x, size_t y) {
  return {static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>(x * 7 + y * 13),
          0xFF};
}

std::shared_ptr<FakePixelBuffer> FakePixelBuffer::patterned(size_t width, size_t height,
                                                            size_t bytesPerRow) {
  // A shorter stride would let a row's pixels run into the next row and, in the last row, past the
  // end of the memory.
  if (bytesPerRow < 4 * width) throw std::invalid_argument("stride below 4 * width");
  std::vector<uint8_t> memory(height * bytesPerRow, kPaddingByte);
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < width; ++x) {
      const auto pixel = patternPixel(x, y);
      std::copy(pixel.begin(), pixel.end(), memory.begin() + y * bytesPerRow + 4 * x);
    }
  }
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<FakePixelBuffer>(
      new FakePixelBuffer(width, height, bytesPerRow, std::move(memory), true));
}

std::shared_ptr<FakePixelBuffer> FakePixelBuffer::withoutBaseAddress(size_t width, size_t height,
                                                                     size_t bytesPerRow) {
  return std::shared_ptr<FakePixelBuffer>(
      new FakePixelBuffer(width, height, bytesPerRow, {}, false));
}

std::shared_ptr<FakePixelBuffer> FakePixelBuffer::oversized(size_t width, size_t height,
                                                            size_t bytesPerRow) {
  return std::shared_ptr<FakePixelBuffer>(new FakePixelBuffer(
      width, height, bytesPerRow, std::vector<uint8_t>(64, kPaddingByte), true));
}

FakePixelBuffer::FakePixelBuffer(size_t width, size_t height, size_t bytesPerRow,
                                 std::vector<uint8_t> memory, bool hasBaseAddress)
    : width_(width),
      height_(height),
      bytesPerRow_(bytesPerRow),
      memory_(std::move(memory)),
      hasBaseAddress_(hasBaseAddress) {}

int32_t FakePixelBuffer::lockBaseAddress(PixelBufferLockFlags flags) {
  std::lock_guard guard(mutex_);
  events_.push_back({true, flags});
  return 0;
}

int32_t FakePixelBuffer::unlockBaseAddress(PixelBufferLockFlags flags) {
  std::lock_guard guard(mutex_);
  events_.push_back({false, flags});
  return 0;
}

const uint8_t* FakePixelBuffer::baseAddress() const { return hasBaseAddress_ ? memory() : nullptr; }

size_t FakePixelBuffer::lockCount() const {
  std::lock_guard guard(mutex_);
  return std::count_if(events_.begin(), events_.end(), [](const LockEvent& e) { return e.lock; });
}

size_t FakePixelBuffer::unlockCount() const {
  std::lock_guard guard(mutex_);
  return std::count_if(events_.begin(), events_.end(), [](const LockEvent& e) { return !e.lock; });
}

int FakePixelBuffer::lockDepth() const {
  std::lock_guard guard(mutex_);
  int depth = 0;
  // Goes below zero when unlocks outnumber locks: lock, unlock, unlock gives -1.
  for (const LockEvent& e : events_) depth += e.lock ? 1 : -1;
  return depth;
}

std::vector<FakePixelBuffer::LockEvent> FakePixelBuffer::events() const {
  std::lock_guard guard(mutex_);
  return events_;
}

}  // namespace ovc::test
