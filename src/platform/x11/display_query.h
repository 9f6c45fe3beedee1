#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/content.h"
#include "platform/error.h"

namespace ovc::platform::x11 {

struct DisplayQuery {
  std::vector<std::shared_ptr<const Display>> displays;  // primary first, then the server's order
  OptionalError error;                                   // set when the X server could not be asked
};

// Asks the X server `displayName` names ("" when DISPLAY is not set) which
// displays it offers, synchronously. The service's shareable content and
// `ovc-grab --list` both come from here.
DisplayQuery queryDisplays(const std::string& displayName);

}  // namespace ovc::platform::x11
