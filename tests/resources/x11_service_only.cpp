// These tests drive the X11 service alone, whatever session they run in.
#include "platform/service/screen_capture_service.h"
#include "platform/x11/x11_service.h"

namespace ovc::platform {

std::shared_ptr<ScreenCaptureService> createScreenCaptureService() { return x11::makeX11Service(); }

}  // namespace ovc::platform
