/*
 * Compares captured frames pixel by pixel with the test picture, which pictureAt() and tileBlue()
 * compute for any screen position, so no reference image is needed. Two checks are for unscaled
 * frames: one wants the exact picture, the other the cursor blended over it. The third samples a
 * scaled frame and allows for the filter's error. Frame bytes are read as blue, green, red, alpha.
 * Each check counts its misses over its whole area but describes just the first few, so a failure
 * message stays short.
 */
#include "picture_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "test_picture.h"

namespace ovc::x11support {

::testing::AssertionResult matchesPicture(const Frame& frame, int dx, int dy,
                                          const std::vector<Rect>& skip) {
  // The alpha test comes before the skip test, so a transparent pixel inside a skip box still
  // fails the check. Both counters step inside their conditions: each miss counts, but the text is
  // written for the first alpha miss and the first three colour misses.
  int64_t wrong = 0, notOpaque = 0;
  std::ostringstream first;
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      const uint8_t* p = frame.at(x, y);
      if (p[3] != 0xff && notOpaque++ == 0)
        first << " alpha " << int{p[3]} << " at (" << x << "," << y << ");";
      if (std::any_of(skip.begin(), skip.end(), [&](const Rect& r) { return r.contains(x, y); }))
        continue;
      // A frame captured from screen position (dx, dy) has its pixel (0, 0) there, hence the sum.
      const paint::Rgb want = paint::pictureAt(x + dx, y + dy);
      if (p[0] != want.b || p[1] != want.g || p[2] != want.r) {
        if (wrong++ < 3) {
          char text[96];
          std::snprintf(text, sizeof text, " (%d,%d) is %02x%02x%02x, not %02x%02x%02x;", x, y,
                        p[2], p[1], p[0], want.r, want.g, want.b);
          first << text;
        }
      }
    }
  }
  // A frame without width has nothing to compare and must not pass for a match.
  if (frame.width > 0 && wrong == 0 && notOpaque == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << frame.width << "x" << frame.height << ": " << wrong
         << " pixels differ from the picture, " << notOpaque << " are not opaque:" << first.str();
}

::testing::AssertionResult showsCursor(const Frame& frame, const CursorImage& cursor, int dx,
                                       int dy) {
  int changed = 0, wrong = 0;
  std::ostringstream first;
  for (int cy = 0; cy < cursor.height; ++cy) {
    for (int cx = 0; cx < cursor.width; ++cx) {
      // From screen to frame coordinates. The part of the cursor that hangs over the frame's edge
      // is left out; with all of it outside, nothing counts as changed and the check fails.
      const int x = cursor.left() + cx - dx, y = cursor.top() + cy - dy;
      if (x < 0 || y < 0 || x >= frame.width || y >= frame.height) continue;
      const uint32_t argb = cursor.argb[static_cast<size_t>(cy) * cursor.width + cx];
      const int a = static_cast<int>(argb >> 24);
      const paint::Rgb under = paint::pictureAt(x + dx, y + dy);
      const int src[3] = {static_cast<int>(argb & 0xff), static_cast<int>(argb >> 8 & 0xff),
                          static_cast<int>(argb >> 16 & 0xff)};
      // The same blue, green, red order as src and the frame's bytes, so that one index serves all
      // three.
      const int dst[3] = {under.b, under.g, under.r};
      const uint8_t* p = frame.at(x, y);
      bool differs = false;
      for (int i = 0; i < 3; ++i) {
        // Premultiplied: dst = src + dst * (255 - a) / 255, clamped.
        const double want = std::min(255.0, src[i] + dst[i] * (255 - a) / 255.0);
        // For src 128, alpha 128 over 100, want is 128 + 100 * 127 / 255 = 177.8: 177 and 178
        // pass, 179 does not.
        if (std::abs(p[i] - want) > 1.0) differs = true;
        // Counted against the bare picture: without this, a frame lacking a fully transparent
        // cursor would pass, as there the blend equals the picture.
        if (p[i] != dst[i]) ++changed;
      }
      if (differs && wrong++ < 3) {
        char text[96];
        std::snprintf(text, sizeof text, " (%d,%d) is %02x%02x%02x, cursor %08x;", x, y, p[2], p[1],
                      p[0], argb);
        first << text;
      }
    }
  }
  if (wrong == 0 && changed > 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << wrong << " pixels of the cursor's box are not the cursor "
         << "over the picture, " << changed << " channels changed:" << first.str();
}

::testing::AssertionResult looksScaledFrom(const Frame& frame, Rect source,
                                           const std::vector<Rect>& skip) {
  if (frame.width <= 0 || frame.height <= 0) return ::testing::AssertionFailure() << "no frame";
  const double sx = static_cast<double>(source.width) / frame.width;
  const double sy = static_cast<double>(source.height) / frame.height;
  // The coarser axis sets the tolerance for both. From 1920 to 640 wide the ratio is 3, so shift
  // is 2.5, reach 5 and slack 4.5.
  const double ratio = std::max(sx, sy);
  // Filters may place their box up to half a box off the pixel's centre (libyuv's
  // box filter does, beyond 2:1): on the ramps a shift is an error of as many
  // steps. Samples whose reach crosses a tile edge mix two tiles and say nothing.
  const double shift = ratio / 2 + 1;
  const double reach = ratio / 2 + shift + 1;  // the farthest source pixel that may count
  const double slack = shift + 2;
  int checked = 0, wrong = 0, notOpaque = 0;
  std::ostringstream first;
  for (int y = 0; y < frame.height; ++y)
    for (int x = 0; x < frame.width; ++x)
      if (frame.at(x, y)[3] != 0xff) ++notOpaque;

  // About 40 rows of 60 points: a 640x360 frame is sampled every 10 columns and 9 rows, 64 by 40
  // points. The step is at least 1, or a small frame would loop for ever.
  for (int v = 0; v < frame.height; v += std::max(1, frame.height / 40)) {
    for (int u = 0; u < frame.width; u += std::max(1, frame.width / 60)) {
      // The centre of the destination pixel, in screen coordinates.
      const double x = source.x + (u + 0.5) * sx - 0.5;
      const double y = source.y + (v + 0.5) * sy - 0.5;
      // floor, not a plain cast, so that positions left of or above 0 land in tile -1 and not in
      // tile 0.
      const int tx = static_cast<int>(std::floor(x / paint::kTileSize));
      const int ty = static_cast<int>(std::floor(y / paint::kTileSize));
      if (std::floor((x - reach) / paint::kTileSize) != tx ||
          std::floor((x + reach) / paint::kTileSize) != tx ||
          std::floor((y - reach) / paint::kTileSize) != ty ||
          std::floor((y + reach) / paint::kTileSize) != ty)
        continue;
      if (std::any_of(skip.begin(), skip.end(), [&](const Rect& r) {
            return x + reach >= r.x && x - reach < r.x + r.width && y + reach >= r.y &&
                   y - reach < r.y + r.height;
          }))
        continue;
      ++checked;
      const uint8_t* p = frame.at(u, v);
      // Within a tile red grows with x and green with y, one step a pixel, while blue is the same
      // all over it and so gets a fixed tolerance of 2.
      const double red = x - tx * paint::kTileSize, green = y - ty * paint::kTileSize;
      const int blue = paint::tileBlue(tx, ty);
      // Red and green within the shift, and about 1% lower: the filters round down.
      if (std::abs(p[2] - red) > slack + 0.02 * red ||
          std::abs(p[1] - green) > slack + 0.02 * green || std::abs(p[0] - blue) > 2) {
        if (wrong++ < 3) {
          char text[128];
          std::snprintf(text, sizeof text, " (%d,%d) is %02x%02x%02x, not about %02x%02x%02x;", u,
                        v, p[2], p[1], p[0], static_cast<int>(red), static_cast<int>(green), blue);
          first << text;
        }
      }
    }
  }
  // Small frames and strong downscaling leave few points clear of the tile edges; with none left,
  // the check would otherwise pass without having looked at anything.
  if (checked < 200)
    return ::testing::AssertionFailure() << "only " << checked << " sample points: too few";
  if (wrong == 0 && notOpaque == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << wrong << " of " << checked << " samples of the " << frame.width << "x" << frame.height
         << " frame are off, " << notOpaque << " pixels not opaque:" << first.str();
}

}  // namespace ovc::x11support
