#pragma once

// Screen pixels of any common layout made into opaque 32-bit BGRA: the one
// step between what a display server stores and what a frame holds. Free of X
// (the caller describes the layout), so that it can be tested on its own.
//
// Channels of fewer than 8 bits are expanded by repeating their top bits
// below them (5 bits: v << 3 | v >> 2; 6 bits: v << 2 | v >> 4), as libyuv
// does: 0 stays 0 and the largest value becomes 255. Wider channels are
// rounded to the nearest 8-bit value, round(v * 255 / max), and so are
// colormap entries (16 bits a channel).

#include <array>
#include <cstdint>
#include <vector>

#include "platform/frames/frame_ops.h"

namespace ovc::platform::frames {

// A colormap entry as a display server keeps it.
struct ColormapEntry {
  uint16_t red = 0, green = 0, blue = 0;
  friend bool operator==(const ColormapEntry&, const ColormapEntry&) = default;
};

// round(value * 255 / 65535).
uint8_t colormapChannel(uint16_t value);

class PixelConversion {
 public:
  // 32-bit pixels with red, green and blue in the bytes of BGRA already: only
  // alpha is set.
  static PixelConversion bgra();
  // Channels under masks of a pixel of `bitsPerPixel` (16 or 32; least
  // significant byte first), each value expanded to 8 bits (TrueColor).
  // Masks must be contiguous and at most 16 bits wide.
  static PixelConversion channels(int bitsPerPixel, uint32_t redMask, uint32_t greenMask,
                                  uint32_t blueMask);
  // Channels as above whose values index their own column of a colormap
  // (DirectColor): entry i gives red[i], green[i] and blue[i]. The colormap
  // comes with setColormap().
  static PixelConversion directColor(int bitsPerPixel, uint32_t redMask, uint32_t greenMask,
                                     uint32_t blueMask);
  // 8-bit pixels that index a colormap (PseudoColor and the like).
  static PixelConversion indexed();

  // Whether a mask can be taken (contiguous, 1 to 16 bits).
  static bool usableMask(uint32_t mask);

  int bytesPerPixel() const { return bytesPerPixel_; }
  // The pixels are BGRA already: they can be made opaque where they lie.
  bool inPlace() const { return kind_ == Kind::bgra; }
  bool usesColormap() const { return kind_ == Kind::direct || kind_ == Kind::indexed; }
  // The entries the colormap has for this layout (0 when none is used).
  int colormapSize() const;
  // The pixel value whose entries are the colormap's entry `i`: i for an
  // indexed layout, i in every channel for DirectColor.
  uint32_t colormapPixel(int i) const;
  // Takes the colormap's entries (missing ones are black); true when the
  // colours differ from those before.
  bool setColormap(const std::vector<ColormapEntry>& entries);

  // Converts dst.height rows of dst.width pixels from `src` (rows `srcStride`
  // bytes apart) into dst. With inPlace(), src may be dst.data.
  void convert(const uint8_t* src, int srcStride, FrameView dst) const;

 private:
  enum class Kind { bgra, rgb565, rgb555, channels, direct, indexed };
  struct Channel {
    int shift = 0;
    uint32_t mask = 0;           // at the low end
    std::vector<uint8_t> table;  // value -> 8 bits
  };
  static PixelConversion masked(Kind kind, int bitsPerPixel, uint32_t redMask, uint32_t greenMask,
                                uint32_t blueMask);
  void convertChannels(const uint8_t* src, int srcStride, FrameView dst) const;
  void convertIndexed(const uint8_t* src, int srcStride, FrameView dst) const;

  Kind kind_ = Kind::bgra;
  int bytesPerPixel_ = 4;
  std::array<Channel, 3> channels_{};    // red, green, blue
  std::array<uint32_t, 256> palette_{};  // indexed: BGRA values of the entries
  std::vector<ColormapEntry> colormap_;
};

}  // namespace ovc::platform::frames
