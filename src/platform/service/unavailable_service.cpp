// The service of a build without a capture backend: every start fails cleanly.
#include "platform/service/screen_capture_service.h"

namespace ovc::platform {
namespace {

Error unavailable() {
  return {"OrvantaCapture.Platform", 1,
          "Screen capture is not available: this build has no capture backend"};
}

class UnavailableService final : public ScreenCaptureService {
 public:
  void getShareableContent(ContentHandler handler) override { handler(nullptr, unavailable()); }
  void listDisplays(DisplayListHandler handler) override { handler({}, unavailable()); }
  std::shared_ptr<Stream> makeStream(std::shared_ptr<ContentFilter>,
                                     std::shared_ptr<StreamConfiguration>,
                                     std::shared_ptr<StreamDelegate>) override {
    return nullptr;  // never reached: no content is ever offered
  }
};

}  // namespace

std::shared_ptr<ScreenCaptureService> createScreenCaptureService() {
  return std::make_shared<UnavailableService>();
}

}  // namespace ovc::platform
