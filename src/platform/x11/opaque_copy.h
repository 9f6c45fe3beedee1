#pragma once

// The screen copied by the server itself into a frame's shared memory with
// RENDER: the root window (in its own picture format) is composited with
// operator SRC into a depth-32 ARGB pixmap over the segment, so every pixel
// arrives with alpha 0xFF and no pass over the frame is needed. Probed once at
// set-up; the first refusal turns it off for good and grabs go the plain way.

#include <xcb/render.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdint>
#include <vector>

#include "platform/x11/frame_grabber.h"
#include "platform/x11/monitor_list.h"

namespace ovc::platform::x11 {

class OpaqueCopy {
 public:
  OpaqueCopy(xcb_connection_t* connection, const xcb_screen_t* screen, const FrameGrabber& grabber);
  ~OpaqueCopy();
  OpaqueCopy(const OpaqueCopy&) = delete;
  OpaqueCopy& operator=(const OpaqueCopy&) = delete;

  bool available() const { return available_; }

  // Copies `area` of the screen into `into`, a frame of `width` x `height`
  // pixels (rows of 4 * width bytes), with its top left corner at row `row`.
  // Several copies may be sent before one finish().
  void send(const ScreenArea& area, ImageMemory& into, int width, int height, int row);
  // Copies the part of `area` inside `clip` (an XFixes region in root
  // coordinates; the version agreed) into `into`, a frame of `area`'s size
  // that shows it from its top left corner; the rest of the frame is left as
  // it was. One request for any number of changed rows, and one finish().
  void sendClipped(const ScreenArea& area, xcb_xfixes_region_t clip, ImageMemory& into);
  // Waits until the server has written every copy sent. False when it refused
  // one: the copy is off from then on, and the caller grabs again.
  bool finish();

  // The memory goes: its pixmap goes first.
  void forget(const ImageMemory& memory);

 private:
  struct Target {
    xcb_shm_seg_t segment = 0;
    int width = 0, height = 0;
    xcb_pixmap_t pixmap = 0;
    xcb_render_picture_t picture = 0;
  };
  const Target& targetFor(const ImageMemory& memory, int width, int height);
  void release(const Target& target);

  xcb_connection_t* connection_;
  xcb_window_t root_;
  bool available_ = false;
  xcb_render_pictformat_t argb32_ = 0;
  xcb_render_picture_t rootPicture_ = 0;
  std::vector<Target> targets_;  // one per frame memory, made on its first copy
  std::vector<xcb_void_cookie_t> sent_;
};

}  // namespace ovc::platform::x11
