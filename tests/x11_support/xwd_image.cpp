/*
 * Runs the external xwd program on a display, parses the dump it writes and turns single pixels
 * into 8-bit RGB. dumpRoot() fills an XwdImage from the big-endian header, the colour table and
 * the pixel rows. rgbAt() then fetches a raw value through pixel() and decodes it by visual class,
 * from the channel masks or from the table.
 */
#include "xwd_image.h"

#include <stdlib.h>
#include <unistd.h>

#include <bit>
#include <fstream>
#include <iterator>

#include "run_command.h"

namespace ovc::x11support {
namespace {

constexpr int kTrueColor = 4;
constexpr int kDirectColor = 5;

// Each byte is widened before its shift, since a byte of 128 or more shifted by 24 would overflow
// a signed int.
uint32_t big32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint16_t big16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Rounds to nearest: 32768 gives (8355840 + 32767) / 65535 = 128.
uint8_t from16(uint16_t v) { return static_cast<uint8_t>((v * 255u + 32767) / 65535); }

// The mask needs at least one bit set, as a shift by 32 is undefined.
uint32_t channelOf(uint32_t pixel, uint32_t mask) {
  return (pixel & mask) >> std::countr_zero(mask);
}

}  // namespace

// Unchecked: (x, y) must lie inside the image. Rows are stepped by bytesPerLine because they may
// be padded.
uint32_t XwdImage::pixel(int x, int y) const {
  const uint8_t* row = data.data() + static_cast<size_t>(y) * bytesPerLine;
  switch (bitsPerPixel) {
    case 8: return row[x];
    case 16: return uint32_t{row[2 * x]} | uint32_t{row[2 * x + 1]} << 8;
    default: {
      const uint8_t* p = row + 4 * x;
      return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    }
  }
}

uint32_t XwdImage::rgbAt(int x, int y) const {
  const uint32_t p = pixel(x, y);
  const uint32_t masks[3] = {redMask, greenMask, blueMask};
  uint32_t rgb = 0;
  for (int c = 0; c < 3; ++c) {
    uint8_t v = 0;
    if (visualClass == kTrueColor) {
      const uint32_t value = channelOf(p, masks[c]);
      const int bits = std::popcount(masks[c]);
      if (bits < 8) {
        // The top bits repeated below (v << 3 | v >> 2 for 5 bits).
        uint32_t wide = 0;
        // For 5 bits the shifts are 3 and -2, so 22 becomes 176 | 5 = 181. At -bits nothing of the
        // value would be left.
        for (int shift = 8 - bits; shift > -bits; shift -= bits) {
          wide |= shift >= 0 ? value << shift : value >> -shift;
        }
        v = static_cast<uint8_t>(wide);
      } else {
        const uint32_t max = (1u << bits) - 1;
        v = static_cast<uint8_t>((value * 255 + max / 2) / max);
      }
    } else {
      for (const Colour& colour : colours) {
        // DirectColor looks up each channel on its own, so one pixel may take red, green and blue
        // from three entries. A value without an entry leaves the channel 0.
        const bool match = visualClass == kDirectColor
                               ? channelOf(colour.pixel, masks[c]) == channelOf(p, masks[c])
                               : colour.pixel == p;
        if (!match) continue;
        v = from16(c == 0 ? colour.red : c == 1 ? colour.green : colour.blue);
        break;
      }
    }
    rgb = rgb << 8 | v;
  }
  return rgb;
}

std::optional<XwdImage> dumpRoot(const std::string& display, std::string& error) {
  char path[] = "/tmp/ovc-xwd-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    error = "no temporary file";
    return std::nullopt;
  }
  close(fd);
  const Finished run = runToEnd({"xwd", "-display", display, "-root", "-silent", "-out", path});
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), {}};
  // Removed before any check, so that no later return leaves the file behind.
  unlink(path);
  if (!run.exited || run.status != 0) {
    error = "xwd failed: " + run.output;
    return std::nullopt;
  }
  // The header: 25 big-endian 32-bit fields, then the window's name.
  if (file.size() < 100) {
    error = "xwd wrote " + std::to_string(file.size()) + " bytes";
    return std::nullopt;
  }
  const auto field = [&](int i) { return big32(file.data() + 4 * i); };
  XwdImage image;
  const uint32_t headerSize = field(0);
  image.depth = static_cast<int>(field(3));
  image.width = static_cast<int>(field(4));
  image.height = static_cast<int>(field(5));
  const uint32_t byteOrder = field(7);
  image.bitsPerPixel = static_cast<int>(field(11));
  image.bytesPerLine = static_cast<int>(field(12));
  image.visualClass = static_cast<int>(field(13));
  image.redMask = field(14);
  image.greenMask = field(15);
  image.blueMask = field(16);
  const uint32_t colourCount = field(19);
  // The header size counts the window's name too, so the table's start varies.
  const size_t colourStart = headerSize;
  const size_t dataStart = colourStart + size_t{colourCount} * 12;
  const size_t dataSize = static_cast<size_t>(image.bytesPerLine) * image.height;
  // pixel() relies on byte order 0, least significant first. The size check also keeps the colour
  // loop inside the file.
  if (byteOrder != 0 || file.size() < dataStart + dataSize) {
    error = "an xwd file of an unexpected layout";
    return std::nullopt;
  }
  for (uint32_t i = 0; i < colourCount; ++i) {
    const uint8_t* c = file.data() + colourStart + size_t{i} * 12;
    image.colours.push_back({big32(c), big16(c + 4), big16(c + 6), big16(c + 8)});
  }
  image.data.assign(file.begin() + static_cast<ptrdiff_t>(dataStart),
                    file.begin() + static_cast<ptrdiff_t>(dataStart + dataSize));
  return image;
}

}  // namespace ovc::x11support
