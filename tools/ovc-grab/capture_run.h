#pragma once

#include "options.h"

namespace ovc::grab {

// Captures as the options say, through the library's four functions, and
// reports on stdout (stderr with --raw). Returns the exit status.
int runCapture(const Options& options);

}  // namespace ovc::grab
