#pragma once

#include <memory>

#include "platform/service/screen_capture_service.h"

namespace ovc::platform::x11 {

// The screen capture service of the X server that DISPLAY names.
std::shared_ptr<ScreenCaptureService> makeX11Service();

}  // namespace ovc::platform::x11
