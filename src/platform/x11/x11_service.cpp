// The screen capture service on X11.
#include "platform/x11/x11_service.h"

#include <exception>
#include <system_error>
#include <thread>

#include "platform/screen_capture_service.h"
#include "platform/serial_queue.h"
#include "platform/x11/display_query.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_stream.h"

namespace ovc::platform {
namespace x11 {
namespace {

class X11Service final : public ScreenCaptureService {
 public:
  // The handlers a stream's own thread cannot call are answered here, never on
  // the caller's thread.
  X11Service() : queue_(SerialQueue::make("com.orvanta.capture.x11")) {}

  // Each request asks the server on a thread of its own: a server that never
  // answers holds up that request alone, not other streams' stops.
  void getShareableContent(ContentHandler handler) override {
    auto answer = [](ContentHandler handler) {
      DisplayQuery query;
      try {
        query = queryDisplays();
      } catch (const std::exception& e) {
        query.error = x11Error(ErrorCode::requestFailed,
                               std::string("Listing the displays failed: ") + e.what());
      }
      if (query.error) {
        handler(nullptr, std::move(query.error));
      } else {
        handler(std::make_shared<ShareableContent>(std::move(query.displays)), std::nullopt);
      }
    };
    try {
      std::thread(answer, handler).detach();
    } catch (const std::system_error& e) {
      queue_->async([handler = std::move(handler), what = std::string(e.what())] {
        handler(nullptr, x11Error(ErrorCode::requestFailed,
                                  "No thread to list the displays on: " + what));
      });
    }
  }

  std::shared_ptr<ContentFilter> makeContentFilter(std::shared_ptr<const Display> display) override {
    return std::make_shared<ContentFilter>(std::move(display));
  }

  std::shared_ptr<StreamConfiguration> makeStreamConfiguration() override {
    return std::make_shared<StreamConfiguration>();
  }

  std::shared_ptr<Stream> makeStream(std::shared_ptr<ContentFilter> filter,
                                     std::shared_ptr<StreamConfiguration> configuration,
                                     std::shared_ptr<StreamDelegate> delegate) override {
    if (!filter || !filter->display() || !configuration) return nullptr;
    return std::make_shared<X11Stream>(*filter->display(), *configuration, std::move(delegate),
                                       queue_);
  }

 private:
  std::shared_ptr<SerialQueue> queue_;
};

}  // namespace

std::shared_ptr<ScreenCaptureService> makeX11Service() { return std::make_shared<X11Service>(); }

}  // namespace x11
}  // namespace ovc::platform
