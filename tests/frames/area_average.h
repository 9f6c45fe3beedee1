#pragma once

// The exact area average of a BGRA frame, in double precision: what a scaled
// frame is measured against.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace ovc::frames {

// Packed BGRA rows, stride 4 * width.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bytes;
  Image(int w, int h) : width(w), height(h), bytes(size_t(w) * h * 4) {}
  uint8_t* at(int x, int y) { return &bytes[(size_t(y) * width + x) * 4]; }
  const uint8_t* at(int x, int y) const { return &bytes[(size_t(y) * width + x) * 4]; }
};

// Channel c of target pixel (x, y): the mean of the source over the area it
// covers, partly covered source pixels counted by the part they share.
inline double areaAverage(const Image& src, int targetWidth, int targetHeight, int x, int y,
                          int c) {
  const double sx = double(src.width) / targetWidth, sy = double(src.height) / targetHeight;
  const double x0 = x * sx, x1 = (x + 1) * sx, y0 = y * sy, y1 = (y + 1) * sy;
  double total = 0;
  for (int j = int(y0); j < src.height && j < y1; ++j) {
    const double wy = std::min<double>(y1, j + 1) - std::max<double>(y0, j);
    for (int i = int(x0); i < src.width && i < x1; ++i) {
      const double wx = std::min<double>(x1, i + 1) - std::max<double>(x0, i);
      total += wx * wy * src.at(i, j)[c];
    }
  }
  return total / (sx * sy);
}

struct ScaleError {
  double mean = 0;  // levels, over every channel of every pixel
  double worst = 0;
};

inline ScaleError errorAgainstAreaAverage(const Image& src, const Image& scaled) {
  ScaleError e;
  for (int y = 0; y < scaled.height; ++y)
    for (int x = 0; x < scaled.width; ++x)
      for (int c = 0; c < 4; ++c) {
        const double d = std::abs(scaled.at(x, y)[c] -
                                  areaAverage(src, scaled.width, scaled.height, x, y, c));
        e.mean += d;
        e.worst = std::max(e.worst, d);
      }
  e.mean /= double(scaled.width) * scaled.height * 4;
  return e;
}

}  // namespace ovc::frames
