#pragma once

// Memory that holds one frame. Each service has its own kind (memory shared
// with a display server, plain heap); the pool only needs the bytes.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ovc::platform::frames {

class FrameMemory {
 public:
  virtual ~FrameMemory() = default;
  virtual uint8_t* data() const = 0;
  virtual size_t size() const = 0;
};

// Page-aligned heap memory, for frames the service itself writes.
class HeapFrameMemory final : public FrameMemory {
 public:
  // Null when the memory cannot be had.
  static std::unique_ptr<HeapFrameMemory> make(size_t size);
  ~HeapFrameMemory() override;
  HeapFrameMemory(const HeapFrameMemory&) = delete;
  HeapFrameMemory& operator=(const HeapFrameMemory&) = delete;

  uint8_t* data() const override { return data_; }
  size_t size() const override { return size_; }

 private:
  HeapFrameMemory(uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t* data_;
  size_t size_;
};

}  // namespace ovc::platform::frames
