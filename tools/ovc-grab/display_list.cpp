#include "display_list.h"

#include <cinttypes>
#include <string>
#include <vector>

#include "OrvantaCapture.h"
#include "portal_probe.h"

namespace ovc::grab {
namespace {

struct Listing {
  std::vector<OVC_DisplayInfo> displays;
  int32_t kind = OVC_DISPLAYS_ALL;
  std::string error;  // set when the displays could not be listed
};

// The library's list, asked again with more room while displays come and go.
Listing fetchDisplays() {
  Listing listing;
  char error[512] = "";
  int32_t count = OVC_ListDisplays(nullptr, 0, &listing.kind, error, sizeof error);
  while (count > static_cast<int32_t>(listing.displays.size())) {
    listing.displays.resize(static_cast<size_t>(count));
    count = OVC_ListDisplays(listing.displays.data(), count, &listing.kind, error, sizeof error);
  }
  if (count < 0) {
    listing.error = error[0] ? error : "unknown failure";
    count = 0;
  }
  listing.displays.resize(static_cast<size_t>(count));
  return listing;
}

}  // namespace

int listDisplays(std::FILE* out) {
  const Listing listing = fetchDisplays();
  if (!listing.error.empty()) {
    std::fprintf(stderr, "ovc-grab: cannot list displays: %s\n", listing.error.c_str());
    return 1;
  }
  // A Wayland desktop lets no program list its screens: the user picks one
  // in the desktop's sharing dialog when a capture starts, if there is a portal.
  if (listing.kind == OVC_DISPLAYS_GRANTED && listing.displays.empty()) {
    if (const std::string missing = missingScreenCastPortal(); !missing.empty()) {
      std::fprintf(stderr, "ovc-grab: cannot list displays: %s\n", missing.c_str());
      return 1;
    }
    std::fprintf(out, "This is a Wayland session: the display is chosen in the desktop's screen "
                      "sharing dialog when a capture starts.\n");
    return 0;
  }
  if (listing.displays.empty()) {
    std::fprintf(stderr, "ovc-grab: the X server offers no display\n");
    return 1;
  }
  std::fprintf(out, "%-10s  %-16s  %-22s  %s\n", "ID", "NAME", "GEOMETRY", "PRIMARY");
  for (const OVC_DisplayInfo& d : listing.displays) {
    const std::string geometry = std::to_string(d.width) + "x" + std::to_string(d.height) +
                                 (d.x < 0 ? "" : "+") + std::to_string(d.x) + (d.y < 0 ? "" : "+") +
                                 std::to_string(d.y);
    std::fprintf(out, "%-10" PRId32 "  %-16s  %-22s  %s\n", d.displayID, d.name[0] ? d.name : "-",
                 geometry.c_str(), d.isPrimary ? "yes" : "no");
  }
  if (listing.kind == OVC_DISPLAYS_GRANTED)
    std::fprintf(out, "(only the screens already shared with this program)\n");
  return 0;
}

bool displayExists(int64_t displayID) {
  const Listing listing = fetchDisplays();
  // Unknown either way: the capture then reports why, or asks the user.
  if (!listing.error.empty() || listing.kind == OVC_DISPLAYS_GRANTED) return true;
  std::string known;
  for (const OVC_DisplayInfo& d : listing.displays) {
    if (d.displayID == displayID) return true;
    known += (known.empty() ? "" : ", ") + std::to_string(d.displayID) +
             (d.name[0] ? std::string(" (") + d.name + ")" : "");
  }
  std::fprintf(stderr, "ovc-grab: no display has the id %" PRId64 "; the X server has %s\n",
               displayID, known.empty() ? "none" : known.c_str());
  return false;
}

}  // namespace ovc::grab
