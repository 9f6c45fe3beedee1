#pragma once

#include <string>

#include "frame.h"

namespace ovc::grab {

// Writes a BGRA frame as an 8-bit RGBA PNG, alpha as delivered.
// Returns an empty text on success, else what went wrong.
std::string writePng(const std::string& path, const Frame& frame);

}  // namespace ovc::grab
