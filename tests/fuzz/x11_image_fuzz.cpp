// GetImage and ShmGetImage replies against the area asked for: what the reply
// holds is copied only where it covers the area and the frame has room.

#include <cstring>
#include <vector>

#include <xcb/shm.h>

#include "fuzz_input.h"
#include "platform/x11/server_replies.h"

using namespace ovc::platform::x11;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ovc::fuzz::Input in(data, size);
  const auto kind = in.take<uint8_t>();
  const ScreenArea area{in.take<int16_t>(), in.take<int16_t>(), in.take<uint8_t>(),
                        in.take<uint8_t>()};
  const size_t memory = in.take<uint16_t>();
  const size_t offset = in.take<uint16_t>();
  std::vector<uint8_t> frame(memory);
  if (kind & 1) {
    auto reply = ovc::fuzz::xcbReply<xcb_shm_get_image_reply_t>(in);
    return imageCovers(reply->size, area, frame.size(), offset) ? 1 : 0;
  }
  auto reply = ovc::fuzz::xcbReply<xcb_get_image_reply_t>(in);
  const auto length = static_cast<size_t>(xcb_get_image_data_length(reply.get()));
  if (!imageCovers(length, area, frame.size(), offset)) return 0;
  const size_t bytes = static_cast<size_t>(area.width) * area.height * 4;
  if (bytes == 0) return 0;  // the library asks for no empty area
  std::memcpy(frame.data() + offset, xcb_get_image_data(reply.get()), bytes);
  return 0;
}
