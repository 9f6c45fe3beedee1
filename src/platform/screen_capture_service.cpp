#include "platform/screen_capture_service.h"

namespace ovc::platform {

ScreenCaptureService& screenCaptureService() {
  // Never destroyed: streams and tasks may still use it while the process exits.
  static auto* service = new std::shared_ptr<ScreenCaptureService>(createScreenCaptureService());
  return **service;
}

}  // namespace ovc::platform
