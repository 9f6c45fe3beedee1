#pragma once

#include <string>

#include "frame.h"

namespace ovc::grab {

// Writes a BGRA frame as an 8-bit RGBA PNG, alpha as delivered; the path "-"
// is standard output.
// Returns an empty text on success, else what went wrong.
std::string writePng(const std::string& path, const Frame& frame);

// Whether a PNG could be written at `path` (its directory exists and takes new
// files, or the file is there and writable), so that a capture is not made in
// vain. Returns an empty text when it could, else why not.
std::string checkPngDestination(const std::string& path);

}  // namespace ovc::grab
