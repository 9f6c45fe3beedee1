/*
 * Decides whether the root window's pixels can be used as 32-bit BGRA without conversion. The
 * facts come from the setup data xcb received on connecting, so no request is sent. The tests run
 * from byte order to colour masks, and the first mismatch becomes the error's text.
 */
#include "platform/x11/pixel_format.h"

#include <cstdio>
#include <string>

#include "platform/x11/x11_connection.h"

namespace ovc::platform::x11 {
namespace {

// The result points into the connection's setup data: it is not to be freed and lives as long as
// the connection.
const xcb_visualtype_t* rootVisual(const xcb_screen_t* screen) {
  for (auto depth = xcb_screen_allowed_depths_iterator(screen); depth.rem; xcb_depth_next(&depth)) {
    for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem;
         xcb_visualtype_next(&visual)) {
      if (visual.data->visual_id == screen->root_visual) return visual.data;
    }
  }
  return nullptr;
}

// Depth counts the meaningful bits, while this is the space a pixel takes: depth 24 is commonly
// stored in 32 bits. A depth the server does not list gives 0, which the caller refuses.
int bitsPerPixel(const xcb_setup_t* setup, uint8_t depth) {
  for (auto format = xcb_setup_pixmap_formats_iterator(setup); format.rem;
       xcb_format_next(&format)) {
    if (format.data->depth == depth) return format.data->bits_per_pixel;
  }
  return 0;
}

Error unsupported(const std::string& what) {
  return x11Error(ErrorCode::unsupportedPixels, "The X screen's pixels are not 32-bit BGRA (" +
                                                    what + "); run the X server at depth 24 or 32");
}

}  // namespace

OptionalError checkPixelFormat(xcb_connection_t* connection, const xcb_screen_t* screen) {
  const xcb_setup_t* setup = xcb_get_setup(connection);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
    return unsupported("the server's image byte order is most significant byte first");
  }
  const int bpp = bitsPerPixel(setup, screen->root_depth);
  if (bpp != 32) {
    return unsupported("depth " + std::to_string(screen->root_depth) + " has " +
                       std::to_string(bpp) + " bits per pixel");
  }
  const xcb_visualtype_t* visual = rootVisual(screen);
  if (!visual || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR) {
    return unsupported("the root visual is not TrueColor");
  }
  // With byte order settled above, these masks fix the layout: pixel 0x112233 lies in memory as 33
  // 22 11, then the fourth byte.
  if (visual->red_mask != 0xff0000 || visual->green_mask != 0x00ff00 ||
      visual->blue_mask != 0x0000ff) {
    char masks[80];
    std::snprintf(masks, sizeof masks, "colour masks %06x/%06x/%06x", visual->red_mask,
                  visual->green_mask, visual->blue_mask);
    return unsupported(masks);
  }
  return std::nullopt;
}

}  // namespace ovc::platform::x11
