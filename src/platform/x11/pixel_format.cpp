#include "platform/x11/pixel_format.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/x11/server_replies.h"
#include "platform/x11/x11_connection.h"

namespace ovc::platform::x11 {
namespace {

using frames::PixelConversion;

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

const xcb_format_t* pixmapFormat(const xcb_setup_t* setup, uint8_t depth) {
  for (auto format = xcb_setup_pixmap_formats_iterator(setup); format.rem;
       xcb_format_next(&format)) {
    if (format.data->depth == depth) return format.data;
  }
  return nullptr;
}

const char* className(uint8_t visualClass) {
  switch (visualClass) {
    case XCB_VISUAL_CLASS_STATIC_GRAY: return "StaticGray";
    case XCB_VISUAL_CLASS_GRAY_SCALE: return "GrayScale";
    case XCB_VISUAL_CLASS_STATIC_COLOR: return "StaticColor";
    case XCB_VISUAL_CLASS_PSEUDO_COLOR: return "PseudoColor";
    case XCB_VISUAL_CLASS_TRUE_COLOR: return "TrueColor";
    case XCB_VISUAL_CLASS_DIRECT_COLOR: return "DirectColor";
  }
  return "unknown";
}

Error unsupported(const std::string& what) {
  return x11Error(ErrorCode::unsupportedPixels,
                  "The X screen's pixels cannot be read (" + what +
                      "); run the X server at depth 8, 15, 16, 24 or 30");
}

}  // namespace

Expected<ScreenPixels> probePixelFormat(xcb_connection_t* connection, const xcb_screen_t* screen) {
  const xcb_setup_t* setup = xcb_get_setup(connection);
  const std::string depth = "depth " + std::to_string(screen->root_depth);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
    return unsupported("the server's image byte order is most significant byte first");
  }
  const xcb_format_t* format = pixmapFormat(setup, screen->root_depth);
  const xcb_visualtype_t* visual = rootVisual(screen);
  if (!format || !visual) return unsupported(depth + " has no pixmap format or root visual");
  ScreenPixels pixels;
  pixels.bitsPerPixel = format->bits_per_pixel;
  pixels.scanlinePad = format->scanline_pad;
  pixels.colormapEntries = visual->colormap_entries;
  const int bpp = pixels.bitsPerPixel;
  if (pixels.scanlinePad % 8 != 0 || pixels.scanlinePad == 0) {
    return unsupported(depth + " pads rows to " + std::to_string(pixels.scanlinePad) + " bits");
  }
  const std::string shape = depth + " " + className(visual->_class) + " with " +
                            std::to_string(bpp) + " bits per pixel";
  switch (visual->_class) {
    case XCB_VISUAL_CLASS_TRUE_COLOR:
    case XCB_VISUAL_CLASS_DIRECT_COLOR: {
      const bool masksUsable = PixelConversion::usableMask(visual->red_mask) &&
                               PixelConversion::usableMask(visual->green_mask) &&
                               PixelConversion::usableMask(visual->blue_mask);
      if ((bpp != 16 && bpp != 32) || !masksUsable) {
        char masks[64];
        std::snprintf(masks, sizeof masks, ", colour masks %x/%x/%x", visual->red_mask,
                      visual->green_mask, visual->blue_mask);
        return unsupported(shape + masks);
      }
      pixels.conversion = visual->_class == XCB_VISUAL_CLASS_TRUE_COLOR
                              ? PixelConversion::channels(bpp, visual->red_mask, visual->green_mask,
                                                          visual->blue_mask)
                              : PixelConversion::directColor(bpp, visual->red_mask,
                                                             visual->green_mask, visual->blue_mask);
      return pixels;
    }
    default:
      // The colormap classes: every pixel value is an index.
      if (bpp != 8) return unsupported(shape);
      pixels.conversion = PixelConversion::indexed();
      return pixels;
  }
}

ColormapReader::ColormapReader(xcb_connection_t* connection, const xcb_screen_t* screen,
                               const ScreenPixels& pixels)
    : connection_(connection), colormap_(screen->default_colormap) {
  // Asking for a pixel past the colormap's end fails the whole request.
  const int entries = std::min(pixels.conversion.colormapSize(), pixels.colormapEntries);
  for (int i = 0; i < entries; ++i) pixels_.push_back(pixels.conversion.colormapPixel(i));
}

void ColormapReader::request() {
  if (pixels_.empty() || sent_) return;
  cookie_ = xcb_query_colors(connection_, colormap_, static_cast<uint32_t>(pixels_.size()),
                             pixels_.data());
  sent_ = true;
}

bool ColormapReader::collect(frames::PixelConversion& conversion) {
  if (!sent_) return false;
  sent_ = false;
  Reply<xcb_query_colors_reply_t> reply(xcb_query_colors_reply(connection_, cookie_, nullptr));
  if (!reply) return false;
  const xcb_rgb_t* colors = xcb_query_colors_colors(reply.get());
  const int count = xcb_query_colors_colors_length(reply.get());
  entries_.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    entries_[static_cast<size_t>(i)] = {colors[i].red, colors[i].green, colors[i].blue};
  }
  return conversion.setColormap(entries_);
}

}  // namespace ovc::platform::x11
