#include "platform/frames/frame_ops.h"

#include <libyuv/convert_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace ovc::platform::frames {

static_assert(std::endian::native == std::endian::little,
              "BGRA bytes are read as little-endian 32-bit values");

void forceOpaque(FrameView frame) {
  for (int y = 0; y < frame.height; ++y) {
    uint8_t* row = frame.data + static_cast<ptrdiff_t>(y) * frame.stride;
    // Whole 32-bit words, so that the loop vectorizes; memcpy keeps it free of
    // alignment and aliasing assumptions and compiles to plain moves.
    for (int x = 0; x < frame.width; ++x) {
      uint32_t pixel;
      std::memcpy(&pixel, row + 4 * x, 4);
      pixel |= 0xff000000u;
      std::memcpy(row + 4 * x, &pixel, 4);
    }
  }
}

void copyOpaque(const FrameView& src, FrameView dst) {
  for (int y = 0; y < dst.height; ++y) {
    const uint8_t* from = src.data + static_cast<ptrdiff_t>(y) * src.stride;
    uint8_t* to = dst.data + static_cast<ptrdiff_t>(y) * dst.stride;
    for (int x = 0; x < dst.width; ++x) {
      uint32_t pixel;
      std::memcpy(&pixel, from + 4 * x, 4);
      pixel |= 0xff000000u;
      std::memcpy(to + 4 * x, &pixel, 4);
    }
  }
}

void swapRedBlue(const FrameView& src, FrameView dst) {
  // libyuv names formats by their 32-bit value: its ABGR is RGBA in memory.
  libyuv::ABGRToARGB(src.data, src.stride, dst.data, dst.stride, dst.width, dst.height);
}

bool scaleFrame(const FrameView& src, FrameView dst) {
  return libyuv::ARGBScale(src.data, src.stride, src.width, src.height, dst.data, dst.stride,
                           dst.width, dst.height, libyuv::kFilterBox) == 0;
}

namespace {

// x * y / 255, rounded, for x, y in 0..255.
inline uint32_t mul255(uint32_t x, uint32_t y) {
  const uint32_t t = x * y + 128;
  return (t + (t >> 8)) >> 8;
}

}  // namespace

void compositeOver(FrameView frame, const ArgbImage& image, int left, int top) {
  const int x0 = std::max(left, 0);
  const int y0 = std::max(top, 0);
  const int x1 = std::min(left + image.width, frame.width);
  const int y1 = std::min(top + image.height, frame.height);
  for (int y = y0; y < y1; ++y) {
    const uint32_t* src = image.pixels + static_cast<ptrdiff_t>(y - top) * image.width;
    uint8_t* dst = frame.data + static_cast<ptrdiff_t>(y) * frame.stride;
    for (int x = x0; x < x1; ++x) {
      const uint32_t s = src[x - left];
      const uint32_t a = s >> 24;
      if (s == 0) continue;  // fully transparent, the most common cursor pixel
      uint8_t* d = dst + 4 * x;
      const uint32_t keep = 255 - a;
      for (int c = 0; c < 4; ++c) {  // blue, green, red, alpha
        const uint32_t value = ((s >> (8 * c)) & 0xff) + mul255(d[c], keep);
        d[c] = static_cast<uint8_t>(std::min<uint32_t>(value, 255));
      }
    }
  }
}

}  // namespace ovc::platform::frames
