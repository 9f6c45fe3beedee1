#pragma once

// The test's own client of a private server: atoms, the pointer, the cursor
// image (XFixes) and the RandR monitors.

#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ovc::x11support {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(int px, int py) const {
    return px >= x && px < x + width && py >= y && py < y + height;
  }
  // This box grown by `margin` on every side.
  Rect grown(int margin) const {
    return Rect{x - margin, y - margin, width + 2 * margin, height + 2 * margin};
  }
};

// The cursor as XFixes shows it: premultiplied ARGB, its top left corner at
// (x - xhot, y - yhot).
struct CursorImage {
  int x = 0, y = 0, xhot = 0, yhot = 0, width = 0, height = 0;
  std::vector<uint32_t> argb;

  int left() const { return x - xhot; }
  int top() const { return y - yhot; }
  bool covers(int px, int py) const {
    return px >= left() && px < left() + width && py >= top() && py < top() + height;
  }
};

// The cursor's box in the coordinates of a frame that shows the screen from (dx, dy).
Rect cursorBox(const CursorImage& cursor, int dx = 0, int dy = 0);

class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  uint32_t atom(const std::string& name);
  void warpPointer(int x, int y);  // returns once the server has moved it
  CursorImage cursor();
  // Gives the root window the cursor font's `glyph` (e.g. 68, the left
  // pointer), black on white, as a window manager would.
  void setRootCursor(uint16_t glyph);
  Rect cursorBox() { return x11support::cursorBox(cursor()); }  // on the screen
  // Shows a block of one colour (0xRRGGBB) over everything at `area`: a small
  // window of this client's, moved and recoloured on each call. Returns once
  // the server has drawn it.
  void showBlock(Rect area, uint32_t rgb);
  // Colour through the default colormap: a shared cell of the colour nearest
  // to 0xRRGGBB (AllocColor), or a private cell set to it (AllocColorCells,
  // StoreColors), which setCell() changes later. Both return the pixel value.
  uint32_t allocColour(uint32_t rgb);
  uint32_t allocColour(uint16_t red, uint16_t green, uint16_t blue);  // 16 bits a channel
  uint32_t allocCell(uint32_t rgb);
  void setCell(uint32_t pixel, uint32_t rgb);  // returns once the server has done it
  // Fills `area` of the root window with the pixel value; returns once drawn.
  void fillRoot(Rect area, uint32_t pixel);
  // The whole root window as the server holds it: rows of 4 * width bytes,
  // blue, green, red and an undefined fourth byte.
  std::vector<uint8_t> screenPixels(int& width, int& height);

  // The names of the RandR monitors the server reports as active.
  std::vector<std::string> monitors();
  // Adds or replaces a RandR monitor; `onScreenOutput` gives it the output
  // "screen" (which takes that output's automatic monitor away).
  void setMonitor(const std::string& name, Rect area, bool primary, bool onScreenOutput);
  // Detaches the MIT-SHM segments of the server's other clients, as any client
  // may: the server finds a segment by its id alone. The first ids of each of
  // the first clients' ranges are tried; returns once the server has done it.
  void detachOthersSharedMemory();

 private:
  std::string display_;
  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_window_t block_ = 0;
};

}  // namespace ovc::x11support
