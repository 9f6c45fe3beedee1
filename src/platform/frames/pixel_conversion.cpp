/*
 * Turns rows of display-server pixels into opaque 32-bit BGRA. A factory picks one of six kinds
 * from the pixel's size and masks, and convert() sends each frame down that kind's path: a copy
 * that only sets alpha, a libyuv routine, or a lookup in tables built beforehand. For the two
 * colormapped kinds, setColormap() rewrites those tables, and until it has run they give black. No
 * lock guards the tables, so setColormap() must not run while another thread is in convert().
 */
#include "platform/frames/pixel_conversion.h"

#include <libyuv/convert_argb.h>

#include <bit>
#include <cstring>

namespace ovc::platform::frames {
namespace {

constexpr uint32_t kOpaque = 0xff000000u;

// A channel value of `bits` bits made 8 bits wide: narrower ones with their
// top bits repeated below them, as libyuv does, wider ones rounded.
uint8_t expand(uint32_t value, int bits) {
  // Needs bits <= 16, or value * 255 could overflow 32 bits. Adding max / 2 makes the division
  // round: of 10 bits, 512 gives (130560 + 511) / 1023 = 128.
  if (bits >= 8) {
    const uint32_t max = (1u << bits) - 1;
    return static_cast<uint8_t>((value * 255 + max / 2) / max);
  }
  uint32_t wide = 0;
  // Each turn places another copy of the value `bits` lower, until a copy would fall wholly below
  // bit 0. With 5 bits the shifts are 3 and -2, so 22 gives 176 | 5 = 181; a single set bit is
  // copied eight times and gives 255.
  for (int shift = 8 - bits; shift > -bits; shift -= bits) {
    wide |= shift >= 0 ? value << shift : value >> -shift;
  }
  return static_cast<uint8_t>(wide);
}

uint32_t loadPixel(const uint8_t* p, int bytes) {
  switch (bytes) {
    case 1: return p[0];
    case 2: return static_cast<uint32_t>(p[0] | p[1] << 8);
    default: {
      uint32_t v;
      // Copied rather than read through a cast pointer, since a row need not start on a 4-byte
      // boundary.
      std::memcpy(&v, p, 4);
      return v;
    }
  }
}

}  // namespace

uint8_t colormapChannel(uint16_t value) {
  return static_cast<uint8_t>((value * 255u + 32767) / 65535);
}

bool PixelConversion::usableMask(uint32_t mask) {
  // A zero mask must go first: countr_zero would return 32, and shifting a 32-bit value by that is
  // undefined.
  if (mask == 0) return false;
  const uint32_t low = mask >> std::countr_zero(mask);
  // A contiguous run moved to bit 0 shares no bit with its successor: 0x7e0 becomes 0x3f, and 0x3f
  // & 0x40 is 0, while 0x5 & 0x6 leaves 4 and is refused. A full 32-bit mask passes this test by
  // wrapping to 0, but fails the width limit.
  return (low & (low + 1)) == 0 && std::popcount(low) <= 16;
}

PixelConversion PixelConversion::bgra() { return PixelConversion{}; }

PixelConversion PixelConversion::masked(Kind kind, int bitsPerPixel, uint32_t redMask,
                                        uint32_t greenMask, uint32_t blueMask) {
  PixelConversion c;
  c.kind_ = kind;
  c.bytesPerPixel_ = bitsPerPixel / 8;
  const uint32_t masks[3] = {redMask, greenMask, blueMask};
  // Relies on masks that usableMask() accepts; nothing is checked here. Green 0x7e0 gives shift 5,
  // mask 63 and a table of 64 entries, one for each value the mask lets through.
  for (int i = 0; i < 3; ++i) {
    Channel& channel = c.channels_[i];
    channel.shift = std::countr_zero(masks[i]);
    channel.mask = masks[i] >> channel.shift;
    const int bits = std::popcount(channel.mask);
    channel.table.resize(channel.mask + 1);
    for (uint32_t v = 0; v <= channel.mask; ++v) {
      channel.table[v] = kind == Kind::direct ? 0 : expand(v, bits);
    }
  }
  return c;
}

PixelConversion PixelConversion::channels(int bitsPerPixel, uint32_t redMask, uint32_t greenMask,
                                          uint32_t blueMask) {
  if (bitsPerPixel == 32 && redMask == 0xff0000 && greenMask == 0xff00 && blueMask == 0xff) {
    return bgra();
  }
  // libyuv's vector code for the two common 16-bit layouts; the others
  // through the tables.
  Kind kind = Kind::channels;
  if (bitsPerPixel == 16 && blueMask == 0x1f) {
    if (redMask == 0xf800 && greenMask == 0x07e0) kind = Kind::rgb565;
    if (redMask == 0x7c00 && greenMask == 0x03e0) kind = Kind::rgb555;
  }
  return masked(kind, bitsPerPixel, redMask, greenMask, blueMask);
}

PixelConversion PixelConversion::directColor(int bitsPerPixel, uint32_t redMask, uint32_t greenMask,
                                             uint32_t blueMask) {
  return masked(Kind::direct, bitsPerPixel, redMask, greenMask, blueMask);
}

PixelConversion PixelConversion::indexed() {
  PixelConversion c;
  c.kind_ = Kind::indexed;
  c.bytesPerPixel_ = 1;
  // Matches the empty colormap_ it starts with, so setColormap() can rightly report no change for
  // an empty list.
  c.palette_.fill(kOpaque);
  return c;
}

int PixelConversion::colormapSize() const {
  switch (kind_) {
    case Kind::indexed: return 256;
    case Kind::direct: {
      uint32_t widest = 0;
      // Channels may differ in width and the widest decides: 5, 6 and 5 bits give 64 entries, of
      // which red and blue use the first 32.
      for (const Channel& channel : channels_) widest = std::max(widest, channel.mask);
      return static_cast<int>(widest) + 1;
    }
    default: return 0;
  }
}

uint32_t PixelConversion::colormapPixel(int i) const {
  if (kind_ != Kind::direct) return static_cast<uint32_t>(i);
  uint32_t pixel = 0;
  for (const Channel& channel : channels_) {
    // The mask keeps an index too large for a narrow channel out of its neighbours: with 5 bits,
    // 40 becomes 8.
    pixel |= (static_cast<uint32_t>(i) & channel.mask) << channel.shift;
  }
  return pixel;
}

bool PixelConversion::setColormap(const std::vector<ColormapEntry>& entries) {
  // The lists are compared whole, at 16 bits a channel, so true can be returned even when the
  // 8-bit tables come out the same.
  if (entries == colormap_) return false;
  colormap_ = entries;
  const auto entry = [&](size_t i) { return i < entries.size() ? entries[i] : ColormapEntry{}; };
  if (kind_ == Kind::indexed) {
    for (size_t i = 0; i < palette_.size(); ++i) {
      const ColormapEntry e = entry(i);
      palette_[i] = kOpaque | uint32_t{colormapChannel(e.red)} << 16 |
                    uint32_t{colormapChannel(e.green)} << 8 | colormapChannel(e.blue);
    }
  } else if (kind_ == Kind::direct) {
    for (size_t v = 0; v < channels_[0].table.size(); ++v)
      channels_[0].table[v] = colormapChannel(entry(v).red);
    for (size_t v = 0; v < channels_[1].table.size(); ++v)
      channels_[1].table[v] = colormapChannel(entry(v).green);
    for (size_t v = 0; v < channels_[2].table.size(); ++v)
      channels_[2].table[v] = colormapChannel(entry(v).blue);
  }
  return true;
}

void PixelConversion::convert(const uint8_t* src, int srcStride, FrameView dst) const {
  // libyuv takes a negative height as a request to flip the image, so such sizes must not get past
  // here.
  if (dst.width <= 0 || dst.height <= 0) return;
  switch (kind_) {
    case Kind::bgra:
      if (src == dst.data && srcStride == dst.stride) {
        forceOpaque(dst);
      } else {
        copyOpaque(FrameView{const_cast<uint8_t*>(src), dst.width, dst.height, srcStride}, dst);
      }
      return;
    case Kind::rgb565:
      libyuv::RGB565ToARGB(src, srcStride, dst.data, dst.stride, dst.width, dst.height);
      return;
    case Kind::rgb555:
      // The top bit is libyuv's alpha, which X leaves undefined.
      libyuv::ARGB1555ToARGB(src, srcStride, dst.data, dst.stride, dst.width, dst.height);
      forceOpaque(dst);
      return;
    case Kind::channels:
    case Kind::direct: convertChannels(src, srcStride, dst); return;
    case Kind::indexed: convertIndexed(src, srcStride, dst); return;
  }
}

void PixelConversion::convertChannels(const uint8_t* src, int srcStride, FrameView dst) const {
  const Channel& r = channels_[0];
  const Channel& g = channels_[1];
  const Channel& b = channels_[2];
  for (int y = 0; y < dst.height; ++y) {
    // Widened before multiplying, so that the offset of a late row in a large frame cannot
    // overflow int.
    const uint8_t* from = src + static_cast<ptrdiff_t>(y) * srcStride;
    uint8_t* to = dst.data + static_cast<ptrdiff_t>(y) * dst.stride;
    for (int x = 0; x < dst.width; ++x, from += bytesPerPixel_) {
      const uint32_t p = loadPixel(from, bytesPerPixel_);
      // Masking after the shift drops bits that belong to no channel and keeps the index inside
      // the table, whatever the source holds.
      const uint32_t out = kOpaque | uint32_t{r.table[(p >> r.shift) & r.mask]} << 16 |
                           uint32_t{g.table[(p >> g.shift) & g.mask]} << 8 |
                           b.table[(p >> b.shift) & b.mask];
      std::memcpy(to + 4 * x, &out, 4);
    }
  }
}

void PixelConversion::convertIndexed(const uint8_t* src, int srcStride, FrameView dst) const {
  for (int y = 0; y < dst.height; ++y) {
    const uint8_t* from = src + static_cast<ptrdiff_t>(y) * srcStride;
    uint8_t* to = dst.data + static_cast<ptrdiff_t>(y) * dst.stride;
    // A byte cannot exceed 255 and the palette has 256 entries, so the index needs no check.
    for (int x = 0; x < dst.width; ++x) std::memcpy(to + 4 * x, &palette_[from[x]], 4);
  }
}

}  // namespace ovc::platform::frames
