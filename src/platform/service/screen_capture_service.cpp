#include "platform/service/screen_capture_service.h"

namespace ovc::platform {

std::shared_ptr<ContentFilter> ScreenCaptureService::makeContentFilter(
    std::shared_ptr<const Display> display) {
  return std::make_shared<ContentFilter>(std::move(display));
}

std::shared_ptr<StreamConfiguration> ScreenCaptureService::makeStreamConfiguration() {
  return std::make_shared<StreamConfiguration>();
}

ScreenCaptureService& screenCaptureService() {
  // Never destroyed: streams and tasks may still use it while the process exits.
  static auto* service = new std::shared_ptr<ScreenCaptureService>(createScreenCaptureService());
  return **service;
}

}  // namespace ovc::platform
