#pragma once

// The picture ovc-paint draws over the whole screen, as a pure function of the
// pixel position, so that a test can recompute any pixel of a captured frame.
//
// The screen is cut into tiles of 256 x 256. Inside a tile red rises with x and
// green with y, one step per pixel (a smooth ramp, so a scaled frame still
// holds the value of the source position it came from); blue names the tile.
// Up to 2048 x 2048 every pixel has a colour of its own: an offset, a flipped
// row order or a wrong stride shows in every pixel.

#include <cstdint>

namespace ovc::paint {

inline constexpr int kTileSize = 256;

struct Rgb {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Blue of tile (tx, ty): 32 apart from one column of tiles to the next and 4
// from one row to the next; always 2 mod 4, which keeps it apart from 0x00 and
// 0xff (black and white: the cursor and the animated square).
constexpr uint8_t tileBlue(int tx, int ty) {
  return static_cast<uint8_t>((tx & 7) * 32 + (ty & 7) * 4 + 2);
}

constexpr Rgb pictureAt(int x, int y) {
  return Rgb{static_cast<uint8_t>(x & 0xff), static_cast<uint8_t>(y & 0xff),
             tileBlue(x / kTileSize, y / kTileSize)};
}

// The animated square of `ovc-paint --animate`: white, drawn over the picture
// on the middle band of the screen, moving right and wrapping round.
inline constexpr int kSquareSize = 64;
inline constexpr int kSquareStep = 8;         // pixels per step
inline constexpr int kSquareStepMillis = 33;  // one step about every frame at 30 fps

constexpr int squareTop(int screenHeight) {
  return screenHeight / 2 - kSquareSize / 2 > 0 ? screenHeight / 2 - kSquareSize / 2 : 0;
}

}  // namespace ovc::paint
