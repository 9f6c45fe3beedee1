#pragma once

#include <cstdio>

namespace ovc::grab {

// Prints the displays of the X server named by DISPLAY, as a table on `out`.
// Returns the exit status: 0 when at least one display is listed.
int listDisplays(std::FILE* out);

}  // namespace ovc::grab
