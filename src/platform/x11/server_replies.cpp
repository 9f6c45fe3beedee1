#include "platform/x11/server_replies.h"

#include <algorithm>

namespace ovc::platform::x11 {

std::vector<Monitor> monitorsOf(const xcb_randr_get_monitors_reply_t& reply) {
  std::vector<Monitor> monitors;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&reply);
  const size_t size = replySize(&reply);
  size_t offset = sizeof reply;
  for (uint32_t i = 0; i < reply.nMonitors; ++i) {
    // `offset` never passes `size`, so the subtraction cannot wrap. Entries vary in length: 24
    // bytes and 4 per output, so one with two outputs at offset 32 puts the next at 64.
    if (size - offset < sizeof(xcb_randr_monitor_info_t)) break;
    const auto& m = *reinterpret_cast<const xcb_randr_monitor_info_t*>(bytes + offset);
    offset += sizeof m;
    if ((size - offset) / 4 < m.nOutput) break;
    offset += size_t{m.nOutput} * 4;
    // Skipped after `offset` has moved on, so the next entry is still found.
    if (m.width == 0 || m.height == 0) continue;
    monitors.push_back(Monitor{m.name, m.x, m.y, m.width, m.height, m.primary != 0});
  }
  return monitors;
}

std::string atomNameOf(const xcb_get_atom_name_reply_t& reply) {
  const size_t room = replySize(&reply) - sizeof reply;
  const size_t length = std::min<size_t>(reply.name_len, room);
  return {xcb_get_atom_name_name(&reply), length};
}

bool cursorImageOf(const xcb_xfixes_get_cursor_image_reply_t& reply, CursorImage& image) {
  // The pixels are the reply's length words, one each.
  const size_t count = size_t{reply.width} * reply.height;
  // On false, `image` is left as it was.
  if (count == 0 || count > reply.length) return false;
  image = CursorImage{reply.x,
                      reply.y,
                      reply.xhot,
                      reply.yhot,
                      reply.width,
                      reply.height,
                      xcb_xfixes_get_cursor_image_cursor_image(&reply)};
  return true;
}

bool imageCovers(size_t imageBytes, const ScreenArea& area, size_t rowBytes, size_t memorySize,
                 size_t offset) {
  if (area.width < 0 || area.height < 0) return false;
  const size_t bytes = rowBytes * static_cast<size_t>(area.height);
  return imageBytes >= bytes && offset <= memorySize && memorySize - offset >= bytes;
}

bool imageCovers(size_t imageBytes, const ScreenArea& area, size_t memorySize, size_t offset) {
  if (area.width < 0) return false;
  return imageCovers(imageBytes, area, static_cast<size_t>(area.width) * 4, memorySize, offset);
}

}  // namespace ovc::platform::x11
