#pragma once

#include <cstdint>
#include <cstdio>

namespace ovc::grab {

// Prints the displays the library lists (OVC_ListDisplays), as a table on
// `out`. Returns the exit status: 0 when at least one display is listed, or on
// a Wayland session with the desktop portal, whose dialog chooses.
int listDisplays(std::FILE* out);

// Whether a display has `displayID`; when none has, says so on stderr with
// the ids there are. A list that cannot be had, or one of granted screens
// only, counts as yes: the capture then reports why, or asks the user.
bool displayExists(int64_t displayID);

}  // namespace ovc::grab
