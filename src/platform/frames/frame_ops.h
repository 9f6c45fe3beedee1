#pragma once

// Pixel work on 32-bit BGRA frames in memory (bytes blue, green, red, alpha),
// free of X so that it can be measured and tested on its own.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovc::platform::frames {

struct FrameView {
  uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes from one row to the next
};

// The X server leaves the fourth byte undefined (0 after core drawing, anything
// after RENDER): frames leave with alpha 0xFF. Uses AVX2 where the CPU has it.
void forceOpaque(FrameView frame);

// A width x height block written packed (rows of 4 * width bytes) at the start
// of the frame is moved to its place at (left, top), and the rest of the frame
// becomes black: the part of a monitor that lies on the screen, grabbed alone.
// The block lies inside the frame.
void placeBlock(FrameView frame, int width, int height, int left, int top);

// The two ways of forceOpaque, for the tests and the benchmarks. The AVX2 one
// returns false, doing nothing, on a CPU without AVX2.
void forceOpaquePortable(FrameView frame);
bool forceOpaqueAvx2(FrameView frame);

// Scales by the area average: each target pixel is the mean of the source area
// it covers, so a flat colour keeps its value exactly and fine detail averages
// out instead of aliasing, at any ratio. The weight tables and the row buffer
// are made once per pair of sizes, not per frame.
class FrameScaler {
 public:
  // False when a size is not positive. With `changedRows` (one byte per
  // source row, non-zero where changed) only the target rows that read a
  // changed row are made again; the others keep what `dst` holds.
  bool scale(const FrameView& src, FrameView dst, const uint8_t* changedRows = nullptr);

  // One axis: for each target index the first source index and `taps` weights
  // (fixed point, summing to exactly one).
  struct Axis {
    int taps = 0;
    std::vector<int> first;
    std::vector<uint16_t> weights;
    static Axis between(int sourceSize, int targetSize);
  };

 private:
  int sourceWidth_ = 0, sourceHeight_ = 0, targetWidth_ = 0, targetHeight_ = 0;
  Axis columns_, rows_;
  std::vector<int32_t> accumulator_;  // one source-wide row, blended vertically
  std::vector<int16_t> rowSums_;      // the same, rounded to 16 bits
};

// Copies src into dst (both of dst's size) with alpha 0xFF: forceOpaque and
// the copy in one pass over the memory. Uses AVX2 where the CPU has it, with
// stores past the cache for copies of kStreamCopyBytes or more: source and
// target of such a copy no longer fit a last-level cache together (a 4K
// frame copies faster so, a 1080p one slower).
void copyOpaque(const FrameView& src, FrameView dst);
inline constexpr size_t kStreamCopyBytes = size_t{16} << 20;

// The ways of copyOpaque, for the tests and the benchmarks. The AVX2 one
// returns false, doing nothing, on a CPU without AVX2; `stream` stores past
// the cache.
void copyOpaquePortable(const FrameView& src, FrameView dst);
bool copyOpaqueAvx2(const FrameView& src, FrameView dst, bool stream);

// Copies RGBA (bytes red, green, blue, alpha) into dst as BGRA; dst may be src.
void swapRedBlue(const FrameView& src, FrameView dst);

// FrameScaler::scale with a scaler kept per thread (a capture thread scales
// one stream, whose sizes rarely change).
bool scaleFrame(const FrameView& src, FrameView dst, const uint8_t* changedRows = nullptr);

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
