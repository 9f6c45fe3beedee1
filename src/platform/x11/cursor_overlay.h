#pragma once

// The pointer's image drawn into frames: XFixes GetCursorImage, whose reply
// carries the position and a serial that changes with the image. The image is
// kept until the serial changes.

#include <xcb/xcb.h>

#include <cstdint>
#include <vector>

#include "platform/frames/frame_ops.h"
#include "platform/x11/monitor_list.h"

namespace ovc::platform::x11 {

class CursorOverlay {
 public:
  // Negotiates XFixes once; without it frames simply carry no cursor.
  explicit CursorOverlay(xcb_connection_t* connection);

  bool available() const { return available_; }

  // Asks for the cursor, so that the answer travels with the frame's grab.
  void request();
  // Takes the answer of request(). A failed answer leaves no cursor drawn.
  void collect();

  // Draws the cursor into a frame that shows `monitor` at its own size.
  void draw(frames::FrameView frame, const Monitor& monitor) const;

 private:
  xcb_connection_t* connection_;
  bool available_ = false;
  unsigned int pending_ = 0;  // sequence of the request in flight, 0 for none
  bool visible_ = false;
  int x_ = 0, y_ = 0;  // the hot spot, in root coordinates
  int xhot_ = 0, yhot_ = 0;
  int width_ = 0, height_ = 0;
  uint32_t serial_ = 0;
  bool cached_ = false;
  std::vector<uint32_t> pixels_;
};

}  // namespace ovc::platform::x11
