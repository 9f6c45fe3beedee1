#include "display_list.h"

#include <cinttypes>
#include <cstdlib>
#include <string>

#include "platform/x11/display_query.h"
#include "platform/x11/x11_connection.h"

namespace ovc::grab {

int listDisplays(std::FILE* out) {
  // A Wayland desktop lets no program list its screens: the user picks one
  // in the desktop's sharing dialog when a capture starts.
  if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) {
    std::fprintf(out, "This is a Wayland session: the display is chosen in the desktop's screen "
                      "sharing dialog when a capture starts.\n");
    return 0;
  }
  const platform::x11::DisplayQuery query = platform::x11::queryDisplays(
      platform::x11::displayFromEnvironment());
  if (query.error) {
    std::fprintf(stderr, "ovc-grab: cannot list displays: %s\n", query.error->message.c_str());
    return 1;
  }
  if (query.displays.empty()) {
    std::fprintf(stderr, "ovc-grab: the X server offers no display\n");
    return 1;
  }
  std::fprintf(out, "%-10s  %-16s  %-22s  %s\n", "ID", "NAME", "GEOMETRY", "PRIMARY");
  for (const auto& d : query.displays) {
    const std::string geometry = std::to_string(d->width) + "x" + std::to_string(d->height) +
                                 (d->originX < 0 ? "" : "+") + std::to_string(d->originX) +
                                 (d->originY < 0 ? "" : "+") + std::to_string(d->originY);
    std::fprintf(out, "%-10" PRIu32 "  %-16s  %-22s  %s\n", d->displayID,
                 d->name.empty() ? "-" : d->name.c_str(), geometry.c_str(),
                 d->isPrimary ? "yes" : "no");
  }
  return 0;
}

bool displayExists(int64_t displayID) {
  const platform::x11::DisplayQuery query = platform::x11::queryDisplays(
      platform::x11::displayFromEnvironment());
  if (query.error) return true;
  std::string known;
  for (const auto& d : query.displays) {
    if (d->displayID == displayID) return true;
    known += (known.empty() ? "" : ", ") + std::to_string(d->displayID) +
             (d->name.empty() ? "" : " (" + d->name + ")");
  }
  std::fprintf(stderr, "ovc-grab: no display has the id %" PRId64 "; the X server has %s\n",
               displayID, known.empty() ? "none" : known.c_str());
  return false;
}

}  // namespace ovc::grab
