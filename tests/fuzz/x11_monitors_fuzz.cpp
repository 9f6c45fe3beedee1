// RandR GetMonitors replies (counts, outputs, geometry) and the GetAtomName
// replies that name the monitors. The first byte picks which.

#include <algorithm>

#include "fuzz_input.h"
#include "platform/runtime/name_escaping.h"
#include "platform/x11/server_replies.h"

using namespace ovc::platform::x11;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ovc::fuzz::Input in(data, size);
  const auto kind = in.take<uint8_t>();
  if (kind & 1) {
    auto reply = ovc::fuzz::xcbReply<xcb_get_atom_name_reply_t>(in);
    const std::string name = ovc::platform::escapeName(atomNameOf(*reply));
    return name.size() > 1 << 20;  // keeps the work
  }
  auto reply = ovc::fuzz::xcbReply<xcb_randr_get_monitors_reply_t>(in);
  std::vector<Monitor> monitors = monitorsOf(*reply);
  std::stable_partition(monitors.begin(), monitors.end(),
                        [](const Monitor& m) { return m.isPrimary; });
  const ScreenArea screen{0, 0, 1920, 1080};
  int visible = 0;
  for (const Monitor& m : monitors) visible += !intersection(areaOf(m), screen).empty();
  return visible < 0;
}
