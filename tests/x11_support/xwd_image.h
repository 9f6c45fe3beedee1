#pragma once

// The whole screen as `xwd -root` dumps it, with the colours its pixel values
// stand for: the independent reference for frames of any visual.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovc::x11support {

struct XwdImage {
  int width = 0, height = 0;
  int depth = 0, bitsPerPixel = 0, bytesPerLine = 0;
  int visualClass = 0;  // as in X: 0 StaticGray to 5 DirectColor (4 TrueColor, 3 PseudoColor)
  uint32_t redMask = 0, greenMask = 0, blueMask = 0;
  struct Colour {
    uint32_t pixel = 0;
    uint16_t red = 0, green = 0, blue = 0;
  };
  std::vector<Colour> colours;
  std::vector<uint8_t> data;  // bytesPerLine * height, least significant byte first

  uint32_t pixel(int x, int y) const;
  // The colour of (x, y) as 0xRRGGBB, 8 bits a channel by the library's stated
  // rules: TrueColor channels of fewer than 8 bits with their top bits repeated
  // below them, wider ones rounded; colormap colours (DirectColor through each
  // channel's column) rounded from 16 bits.
  uint32_t rgbAt(int x, int y) const;
};

// Runs xwd on `display`; nothing (and `error` says why) when it fails.
std::optional<XwdImage> dumpRoot(const std::string& display, std::string& error);

}  // namespace ovc::x11support
