#pragma once

#include <cstddef>
#include <cstdint>

namespace ovc::platform {

// 32-bit pixels with the bytes blue, green, red, alpha in memory order ('BGRA').
constexpr uint32_t kPixelFormat32BGRA = 0x42475241;

enum class PixelBufferLockFlags : uint32_t { none = 0, readOnly = 1 };

// An image in memory. Its base address is valid for reading only between
// lockBaseAddress and the matching unlockBaseAddress.
class PixelBuffer {
 public:
  virtual ~PixelBuffer() = default;

  // Both return 0 on success; callers may ignore the result.
  virtual int32_t lockBaseAddress(PixelBufferLockFlags flags) = 0;
  virtual int32_t unlockBaseAddress(PixelBufferLockFlags flags) = 0;

  // The first byte of the first row, or null when there is none (not locked).
  virtual const uint8_t* baseAddress() const = 0;
  virtual size_t width() const = 0;
  virtual size_t height() const = 0;
  virtual size_t bytesPerRow() const = 0;
};

}  // namespace ovc::platform
