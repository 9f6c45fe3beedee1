/*
 * Acts on a private X server as a separate client: it moves the pointer, shows windows, paints the
 * root, changes colours and cursors, and reads back the screen, cursor and monitors. Xcb only
 * queues most requests, so methods that expect no reply of their own end with a GetInputFocus
 * round trip; the server handles one client's requests in order, so its reply shows that the
 * earlier ones have been processed. Methods that need a reply throw when it is missing. Monitors
 * are set by running xrandr instead of over this connection.
 */
#include "test_client.h"

#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <bit>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "run_command.h"

namespace ovc::x11support {
namespace {

// Owns a reply that xcb allocated with malloc and frees it on every way out, exceptions included.
// A null pointer is allowed and tests false; copying is disabled because two owners would free the
// same block.
template <class T>
struct Freed {
  T* p;
  explicit Freed(T* reply) : p(reply) {}
  ~Freed() { std::free(p); }
  Freed(const Freed&) = delete;
  Freed& operator=(const Freed&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

}  // namespace

// A pointer at (100, 50) with its hot spot at (4, 4) puts the corner at (96, 46); in a frame that
// starts at (10, 20) the box begins at (86, 26).
Rect cursorBox(const CursorImage& cursor, int dx, int dy) {
  return Rect{cursor.left() - dx, cursor.top() - dy, cursor.width, cursor.height};
}

XClient::XClient(const std::string& display)
    : display_(display), c_(xcb_connect(display.c_str(), nullptr)) {
  // xcb_connect returns a connection object even on failure, and it still has to be disconnected.
  // The destructor does not run when the constructor throws, so both failure paths here do that
  // themselves.
  if (xcb_connection_has_error(c_)) {
    xcb_disconnect(c_);
    throw std::runtime_error("cannot connect to " + display);
  }
  root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  // XFixes expects a client to negotiate the version before it uses other requests, so these
  // queries do more than check that the extensions exist.
  Freed fixes(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 4, 0), nullptr));
  Freed randr(xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
  if (!fixes || !randr) {
    xcb_disconnect(c_);
    throw std::runtime_error("the server lacks XFixes or RandR");
  }
}

XClient::~XClient() { xcb_disconnect(c_); }

uint32_t XClient::atom(const std::string& name) {
  // The 0 is only_if_exists, so an unknown name is created instead of answered with no atom.
  Freed reply(xcb_intern_atom_reply(
      c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr));
  if (!reply) throw std::runtime_error("cannot intern " + name);
  return reply->atom;
}

void XClient::warpPointer(int x, int y) {
  xcb_warp_pointer(c_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<int16_t>(x),
                   static_cast<int16_t>(y));
  // The reply itself is of no interest; waiting for it also sends the queued warp.
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

void XClient::showBlock(Rect area, uint32_t rgb) {
  // The server reads these values in ascending order of the mask bits, so the array must keep the
  // order x, y, width, height, stack mode.
  const uint32_t place[] = {static_cast<uint32_t>(area.x), static_cast<uint32_t>(area.y),
                            static_cast<uint32_t>(area.width), static_cast<uint32_t>(area.height),
                            XCB_STACK_MODE_ABOVE};
  if (!block_) {
    // The window is created once and reused by later calls. It gets its place before it is mapped,
    // so it never shows at its initial 1 by 1 size.
    block_ = xcb_generate_id(c_);
    // The colour is passed as a raw pixel value, without asking a colormap. Override-redirect
    // keeps a window manager from placing or decorating the window.
    const uint32_t values[] = {rgb, 1};  // background pixel, override-redirect
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, block_, root_, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_configure_window(c_, block_,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                         place);
    xcb_map_window(c_, block_);
  } else {
    xcb_change_window_attributes(c_, block_, XCB_CW_BACK_PIXEL, &rgb);
    xcb_configure_window(c_, block_,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                         place);
    // A new background pixel does not repaint what is already shown; clearing with width and
    // height 0 covers the whole window and makes the colour visible.
    xcb_clear_area(c_, 0, block_, 0, 0, 0, 0);
  }
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

namespace {
// Widens one 8-bit channel to the 16 bits X colours use. Multiplying by 257 repeats the byte, so
// 0x80 becomes 0x8080 and 0xff reaches the full 0xffff.
uint16_t wide(uint32_t rgb, int shift) {
  return static_cast<uint16_t>((rgb >> shift & 0xff) * 257);
}
}  // namespace

uint32_t XClient::allocColour(uint32_t rgb) {
  return allocColour(wide(rgb, 16), wide(rgb, 8), wide(rgb, 0));
}

// The server picks the nearest colour the default colormap can give, so the pixel may stand for a
// slightly different one.
uint32_t XClient::allocColour(uint16_t red, uint16_t green, uint16_t blue) {
  const xcb_colormap_t map = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->default_colormap;
  Freed reply(xcb_alloc_color_reply(c_, xcb_alloc_color(c_, map, red, green, blue), nullptr));
  if (!reply) throw std::runtime_error("AllocColor failed");
  return reply->pixel;
}

// Reserves one writable cell in the default colormap, which needs a visual whose colormap can be
// changed; on TrueColor the request fails and this throws. setCell can later recolour whatever is
// drawn with the pixel without drawing again.
uint32_t XClient::allocCell(uint32_t rgb) {
  const xcb_colormap_t map = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->default_colormap;
  Freed reply(xcb_alloc_color_cells_reply(c_, xcb_alloc_color_cells(c_, 0, map, 1, 0), nullptr));
  if (!reply || xcb_alloc_color_cells_pixels_length(reply.p) < 1) {
    throw std::runtime_error("AllocColorCells failed");
  }
  const uint32_t pixel = xcb_alloc_color_cells_pixels(reply.p)[0];
  setCell(pixel, rgb);
  return pixel;
}

void XClient::setCell(uint32_t pixel, uint32_t rgb) {
  const xcb_colormap_t map = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->default_colormap;
  const xcb_coloritem_t item{pixel,
                             wide(rgb, 16),
                             wide(rgb, 8),
                             wide(rgb, 0),
                             XCB_COLOR_FLAG_RED | XCB_COLOR_FLAG_GREEN | XCB_COLOR_FLAG_BLUE,
                             0};
  // Here null means success, the reverse of the replies elsewhere. The check waits for the
  // server's verdict, so no further round trip is needed.
  Freed error(xcb_request_check(c_, xcb_store_colors_checked(c_, map, 1, &item)));
  if (error) throw std::runtime_error("StoreColors failed");
}

void XClient::fillRoot(Rect area, uint32_t pixel) {
  const xcb_gcontext_t gc = xcb_generate_id(c_);
  // A new graphics context clips by child windows, so the fill does not paint over windows on the
  // root.
  xcb_create_gc(c_, gc, root_, XCB_GC_FOREGROUND, &pixel);
  const xcb_rectangle_t r{static_cast<int16_t>(area.x), static_cast<int16_t>(area.y),
                          static_cast<uint16_t>(area.width), static_cast<uint16_t>(area.height)};
  xcb_poly_fill_rectangle(c_, root_, gc, 1, &r);
  xcb_free_gc(c_, gc);
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

std::vector<uint8_t> XClient::screenPixels(int& width, int& height) {
  Freed geometry(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, root_), nullptr));
  if (!geometry) throw std::runtime_error("no root geometry");
  width = geometry->width;
  height = geometry->height;
  // The result is in the server's own layout: bytes per pixel and row padding depend on the root's
  // depth. Windows on the root are included, the pointer's image is not.
  Freed image(xcb_get_image_reply(c_,
                                  xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 0, 0,
                                                geometry->width, geometry->height, ~0u),
                                  nullptr));
  if (!image) throw std::runtime_error("GetImage of the root failed");
  const uint8_t* data = xcb_get_image_data(image.p);
  return std::vector<uint8_t>(data, data + xcb_get_image_data_length(image.p));
}

void XClient::setRootCursor(uint16_t glyph) {
  const xcb_font_t font = xcb_generate_id(c_);
  xcb_open_font(c_, font, 6, "cursor");
  const xcb_cursor_t cursor = xcb_generate_id(c_);
  // In the cursor font a shape's mask is the glyph after it, hence glyph + 1. The colours are
  // black for the shape and white for its surround.
  xcb_create_glyph_cursor(c_, cursor, font, font, glyph, static_cast<uint16_t>(glyph + 1), 0, 0, 0,
                          0xffff, 0xffff, 0xffff);
  xcb_change_window_attributes(c_, root_, XCB_CW_CURSOR, &cursor);
  // The server keeps the cursor alive while the root window uses it, so its id and the font can be
  // released at once.
  xcb_free_cursor(c_, cursor);
  xcb_close_font(c_, font);
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

CursorImage XClient::cursor() {
  Freed reply(xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), nullptr));
  if (!reply) throw std::runtime_error("no cursor image");
  CursorImage image;
  image.x = reply->x;
  image.y = reply->y;
  image.xhot = reply->xhot;
  image.yhot = reply->yhot;
  image.width = reply->width;
  image.height = reply->height;
  const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.p);
  // The pixels lie inside the reply, which is freed on return, so they are copied.
  image.argb.assign(pixels, pixels + image.width * image.height);
  return image;
}

std::vector<std::string> XClient::monitors() {
  // The 1 asks for active monitors only.
  Freed reply(xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, root_, 1), nullptr));
  if (!reply) throw std::runtime_error("no RandR monitors");
  std::vector<std::string> names;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.p); it.rem;
       xcb_randr_monitor_info_next(&it)) {
    // Monitors carry their name as an atom, which takes one more round trip each. An atom that
    // cannot be resolved is left out of the list. The name has no terminator, so its length is
    // passed along.
    Freed name(xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, it.data->name), nullptr));
    if (name)
      names.emplace_back(xcb_get_atom_name_name(name.p), xcb_get_atom_name_name_length(name.p));
  }
  return names;
}

void XClient::setMonitor(const std::string& name, Rect area, bool primary, bool onScreenOutput) {
  // Through xrandr: libxcb's SetMonitor request trips an assertion of its own.
  const auto mm = [](int pixels) { return std::to_string(pixels * 254 / 960); };  // 96 dpi
  // An area of 960 by 540 at the origin becomes "960/254x540/142+0+0", and a leading "*" on the
  // name marks the primary monitor.
  const ::testing::AssertionResult done = xrandr(
      display_,
      {"--setmonitor", (primary ? "*" : "") + name,
       std::to_string(area.width) + "/" + mm(area.width) + "x" + std::to_string(area.height) + "/" +
           mm(area.height) + "+" + std::to_string(area.x) + "+" + std::to_string(area.y),
       onScreenOutput ? "screen" : "none"});
  if (!done) throw std::runtime_error(done.message());
}

// Sends a detach for the first 64 ids of each client index from 1 to 31 except its own, so shared
// memory segments that other clients attached under those ids are dropped by the server. Index 0
// is left out because the server uses it for itself.
void XClient::detachOthersSharedMemory() {
  const xcb_setup_t* setup = xcb_get_setup(c_);
  // A client's ids are its index above the bits of the mask.
  const int clientShift = std::popcount(setup->resource_id_mask);
  constexpr uint32_t kClients = 32, kIdsEach = 64;
  for (uint32_t client = 1; client < kClients; ++client) {
    // With a mask of 0x1fffff, 21 bits belong to the client's own ids, so client 1 starts at
    // 0x200000 and client 2 at 0x400000.
    const uint32_t base = client << clientShift;
    if (base == setup->resource_id_base) continue;
    // Ids that are no segment come back as errors, which nobody reads.
    for (uint32_t id = 0; id < kIdsEach; ++id) xcb_shm_detach(c_, base | id);
  }
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

}  // namespace ovc::x11support
