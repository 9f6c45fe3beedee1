#pragma once

// A private Xvfb with ovc-paint drawing the test picture on it.

#include <string>
#include <utility>
#include <vector>

#include "private_display.h"

namespace ovc::x11support {

// For paint::PrivateDisplay: a screen of this size with the painter on it,
// e.g. {"--animate"} for something new in every frame.
inline paint::PrivateDisplayOptions painted(int width, int height,
                                            std::vector<std::string> painterArgs = {}) {
  paint::PrivateDisplayOptions options;
  options.width = width;
  options.height = height;
  options.painter = OVC_PAINT_PATH;
  options.painterArgs = std::move(painterArgs);
  return options;
}

}  // namespace ovc::x11support
