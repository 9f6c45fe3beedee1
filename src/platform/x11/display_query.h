#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/expected.h"
#include "platform/service/content.h"

namespace ovc::platform::x11 {

using Displays = std::vector<std::shared_ptr<const Display>>;

// Asks the X server `displayName` names ("" when DISPLAY is not set) which
// displays it offers (primary first, then the server's order), synchronously;
// the error says why the server could not be asked. The service's shareable
// content and `ovc-grab --list` both come from here.
Expected<Displays> queryDisplays(const std::string& displayName);

}  // namespace ovc::platform::x11
