#pragma once

// What the X server's replies say, read with the checks XCB's accessors leave
// out. XCB sizes a reply by its length field (32 bytes and length words) but
// trusts every count inside it: a count beyond the reply reads past its end.

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/x11/monitor_list.h"

namespace ovc::platform::x11 {

// The bytes XCB allocated for a reply: its 32 bytes and its length words.
inline size_t replySize(const void* reply) {
  return 32 + size_t{static_cast<const xcb_generic_reply_t*>(reply)->length} * 4;
}

// The monitors of a GetMonitors reply that have a size, in the server's order;
// those that do not fit in the reply are left out.
std::vector<Monitor> monitorsOf(const xcb_randr_get_monitors_reply_t& reply);

// The name of a GetAtomName reply, cut at the reply's end.
std::string atomNameOf(const xcb_get_atom_name_reply_t& reply);

struct CursorImage {
  int x = 0, y = 0;        // the hot spot, in root coordinates
  int xhot = 0, yhot = 0;  // the hot spot inside the image
  int width = 0, height = 0;
  const uint32_t* pixels = nullptr;  // width * height, inside the reply
};

// The cursor of a GetCursorImage reply; false when it has no pixels or more
// than the reply holds.
bool cursorImageOf(const xcb_xfixes_get_cursor_image_reply_t& reply, CursorImage& image);

// Whether an image of `imageBytes` covers `area` (rows of `rowBytes` bytes),
// and the area fits in `memorySize` bytes from `offset` on.
bool imageCovers(size_t imageBytes, const ScreenArea& area, size_t rowBytes, size_t memorySize,
                 size_t offset);
// The same for rows of 4 * width bytes.
bool imageCovers(size_t imageBytes, const ScreenArea& area, size_t memorySize, size_t offset);

}  // namespace ovc::platform::x11
