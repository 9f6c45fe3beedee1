#pragma once

// Pixel work on 32-bit BGRA frames in memory (bytes blue, green, red, alpha),
// free of X so that it can be measured and tested on its own.

#include <cstdint>

namespace ovc::platform::frames {

struct FrameView {
  uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes from one row to the next
};

// The X server leaves the fourth byte undefined (0 after core drawing, anything
// after RENDER): frames leave with alpha 0xFF.
void forceOpaque(FrameView frame);

// Copies src into dst (both of dst's size) with alpha 0xFF: forceOpaque and
// the copy in one pass over the memory.
void copyOpaque(const FrameView& src, FrameView dst);

// Copies RGBA (bytes red, green, blue, alpha) into dst as BGRA; dst may be src.
void swapRedBlue(const FrameView& src, FrameView dst);

// Box-filtered scaling to dst's size. False when libyuv refuses the sizes.
bool scaleFrame(const FrameView& src, FrameView dst);

// Premultiplied ARGB pixels as 32-bit values (XFixes cursor images).
struct ArgbImage {
  const uint32_t* pixels = nullptr;
  int width = 0;
  int height = 0;
};

// Blends `image` over the frame with its top-left corner at (left, top),
// clipped to the frame: dst = src + dst * (255 - a) / 255 per channel, clamped,
// since the server hands back whatever a client set as "premultiplied".
void compositeOver(FrameView frame, const ArgbImage& image, int left, int top);

}  // namespace ovc::platform::frames
