#pragma once

// How the X screen stores its pixels, probed once at set-up, and the
// colormap that some visuals are read through.

#include <xcb/xcb.h>

#include <vector>

#include "platform/frames/pixel_conversion.h"
#include "platform/runtime/error.h"
#include "platform/runtime/expected.h"

namespace ovc::platform::x11 {

struct ScreenPixels {
  frames::PixelConversion conversion;
  int bitsPerPixel = 32;
  int scanlinePad = 32;     // bits a ZPixmap row is padded to
  int colormapEntries = 0;  // the root visual's, for a conversion through the colormap
};

// The layout of the root visual: 32-bit BGRA (made opaque where it lies),
// TrueColor of 15, 16, 24 or 30 bits, DirectColor, or 8-bit PseudoColor
// (and the other colormap classes of 8 bits). Anything else is refused, with
// what would work.
[[nodiscard]] Expected<ScreenPixels> probePixelFormat(xcb_connection_t* connection,
                                                      const xcb_screen_t* screen);

// Reads the screen's default colormap for a conversion that uses one: a
// request sent with the other looks of a frame, answered in the same round trip.
class ColormapReader {
 public:
  ColormapReader(xcb_connection_t* connection, const xcb_screen_t* screen,
                 const ScreenPixels& pixels);

  void request();
  // Hands the entries to `conversion`; true when its colours changed. A
  // missing answer (a broken connection) changes nothing.
  bool collect(frames::PixelConversion& conversion);

 private:
  xcb_connection_t* connection_;
  xcb_colormap_t colormap_;
  std::vector<uint32_t> pixels_;
  std::vector<frames::ColormapEntry> entries_;
  xcb_query_colors_cookie_t cookie_{};
  bool sent_ = false;
};

}  // namespace ovc::platform::x11
