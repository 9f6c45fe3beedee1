#pragma once

#include <cstdint>
#include <cstdio>

namespace ovc::grab {

// Prints the displays of the X server named by DISPLAY, as a table on `out`.
// Returns the exit status: 0 when at least one display is listed.
int listDisplays(std::FILE* out);

// Whether the X server has a display with `displayID`; when it has not, says so
// on stderr with the ids it has. A server that cannot be asked counts as yes:
// the capture then reports why.
bool displayExists(int64_t displayID);

}  // namespace ovc::grab
