// The rectangles of an XFixes FetchRegion reply (DAMAGE's region) turned into
// the changed rows of a monitor: clipped to its visible part, marked, joined
// into runs. The input starts with the monitor and the screen's size.

#include <vector>

#include "fuzz_input.h"
#include "platform/frames/changed_rows.h"
#include "platform/x11/server_replies.h"

using namespace ovc::platform::x11;
using namespace ovc::platform::frames;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ovc::fuzz::Input in(data, size);
  const ScreenArea monitor{in.take<int16_t>(), in.take<int16_t>(), in.take<uint16_t>() % 4097,
                           in.take<uint16_t>() % 4097};
  const ScreenArea screen{0, 0, in.take<uint16_t>(), in.take<uint16_t>()};
  const int gap = in.take<uint8_t>();
  auto reply = ovc::fuzz::xcbReply<xcb_xfixes_fetch_region_reply_t>(in);
  const ScreenArea visible = intersection(monitor, screen);
  ChangedRows rows(monitor.height);
  rows.clear();
  const xcb_rectangle_t* r = xcb_xfixes_fetch_region_rectangles(reply.get());
  const int count = xcb_xfixes_fetch_region_rectangles_length(reply.get());
  for (int i = 0; i < count; ++i) {
    const ScreenArea part = intersection({r[i].x, r[i].y, r[i].width, r[i].height}, visible);
    if (!part.empty()) rows.mark(part.y - monitor.y, part.height);
  }
  std::vector<RowRun> runs;
  rows.runs(gap, runs);
  return 0;
}
