#pragma once

// The pointer's image drawn into frames. The image (XFixes GetCursorImage) is
// fetched only when XFixes reports a new cursor (CursorNotify, counted by the
// shared connection); the position (QueryPointer, next to nothing for the
// server) only when XInput 2 reports motion, or every frame without it.

#include <xcb/xcb.h>

#include <cstdint>
#include <vector>

#include "platform/frames/frame_ops.h"
#include "platform/x11/monitor_list.h"
#include "platform/x11/pointer_motion.h"
#include "platform/x11/x11_connection.h"

namespace ovc::platform::x11 {

class CursorOverlay {
 public:
  // Negotiates XFixes once; without it frames simply carry no cursor.
  explicit CursorOverlay(const Connection& x);

  bool available() const { return available_; }
  // Nothing tells when the pointer moves: it must be asked every frame.
  bool polled() const { return available_ && !motion_.available(); }
  // The image or the position may have changed since the last request().
  bool wanted();

  // Asks for what may have changed, so that the answer travels with the
  // frame's grab; nothing when nothing did.
  void request();
  // Takes the answer of request(). A failed answer leaves no cursor drawn.
  void collect();

  // Where the image goes on the root window; empty when none is drawn.
  ScreenArea area() const;
  // Changes whenever a new image has been fetched.
  uint64_t imageVersion() const { return imageVersion_; }

  // Draws the cursor into a frame that shows `monitor` at its own size, only
  // where the frame shows `visible`, the part of the monitor on the screen.
  void draw(frames::FrameView frame, const Monitor& monitor, const ScreenArea& visible) const;

 private:
  void takeImage();
  void takePosition();

  const Connection& x_;
  PointerMotion motion_;
  bool available_ = false;
  uint8_t notifyEvent_ = 0;
  uint64_t notifiesSeen_ = 0;
  bool imageWanted_ = true;   // none fetched yet, or XFixes reported a new one
  unsigned int pending_ = 0;  // sequence of the request in flight, 0 for none
  bool pendingImage_ = false;
  bool visible_ = false;
  int hotX_ = 0, hotY_ = 0;  // the hot spot, in root coordinates
  int xhot_ = 0, yhot_ = 0;  // the hot spot inside the image
  int width_ = 0, height_ = 0;
  uint64_t imageVersion_ = 0;
  std::vector<uint32_t> pixels_;
};

}  // namespace ovc::platform::x11
