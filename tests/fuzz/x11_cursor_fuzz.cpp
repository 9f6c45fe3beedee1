// XFixes GetCursorImage replies drawn into a frame: sizes up to the protocol's
// limits, hot spots outside the image, cursors larger than the frame. The input
// starts with the frame's size and the monitor's place on the screen.

#include <vector>

#include "fuzz_input.h"
#include "platform/frames/frame_ops.h"
#include "platform/x11/server_replies.h"

using namespace ovc::platform;
using namespace ovc::platform::x11;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ovc::fuzz::Input in(data, size);
  const int width = in.take<uint8_t>() + 1;  // small frames: the edges are what matter
  const int height = in.take<uint8_t>() + 1;
  const auto monitorX = in.take<int16_t>();
  const auto monitorY = in.take<int16_t>();
  auto reply = ovc::fuzz::xcbReply<xcb_xfixes_get_cursor_image_reply_t>(in);
  CursorImage image;
  if (!cursorImageOf(*reply, image)) return 0;
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4, 0x40);
  frames::compositeOver(frames::FrameView{pixels.data(), width, height, width * 4},
                        frames::ArgbImage{image.pixels, image.width, image.height},
                        image.x - image.xhot - monitorX, image.y - image.yhot - monitorY);
  return 0;
}
