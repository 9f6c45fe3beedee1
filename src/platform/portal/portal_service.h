#pragma once

#include <memory>
#include <vector>

#include "platform/service/screen_capture_service.h"

namespace ovc::platform::portal {

// Whether this process runs in a Wayland session whose session bus has a
// desktop portal that casts the screen. Asks the bus, with a bounded wait.
bool sessionOffersScreenCast();

// The screen capture service of the desktop portal's ScreenCast: the user
// chooses what to share in the desktop's dialog; its streams are the displays.
std::shared_ptr<ScreenCaptureService> makePortalService();

}  // namespace ovc::platform::portal
