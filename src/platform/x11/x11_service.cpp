// The screen capture service on X11.
#include "platform/x11/x11_service.h"

#include "platform/runtime/serial_queue.h"
#include "platform/service/screen_capture_service.h"
#include "platform/stream_life/service_stream.h"
#include "platform/x11/display_query_worker.h"
#include "platform/x11/x11_capture.h"
#include "platform/x11/x11_connection.h"

namespace ovc::platform::x11 {
namespace {

class X11Service final : public ScreenCaptureService {
 public:
  // The handlers a stream's own thread cannot call are answered here, never on
  // the caller's thread.
  X11Service() : queue_(SerialQueue::make(QueueWork::library)) {}

  // DISPLAY is read here, once per request, on the start's own way; the
  // displays and their streams carry the name from then on.
  void getShareableContent(ContentHandler handler) override {
    queries_.request(displayFromEnvironment(), std::move(handler));
  }

  // The same query as a start's, shared with any start asking at the moment.
  void listDisplays(DisplayListHandler handler) override {
    queries_.request(displayFromEnvironment(),
                     [handler = std::move(handler)](
                         const std::shared_ptr<ShareableContent>& content, OptionalError error) {
                       DisplayList list;
                       if (content) list.displays = content->displays();
                       handler(std::move(list), std::move(error));
                     });
  }

  std::shared_ptr<Stream> makeStream(std::shared_ptr<ContentFilter> filter,
                                     std::shared_ptr<StreamConfiguration> configuration,
                                     std::shared_ptr<StreamDelegate> delegate) override {
    if (!filter || !filter->display() || !configuration) return nullptr;
    return stream_life::ServiceStream::make<X11Capture>(*filter->display(), *configuration,
                                                        std::move(delegate), queue_);
  }

 private:
  std::shared_ptr<SerialQueue> queue_;
  DisplayQueryWorker queries_;
};

}  // namespace

std::shared_ptr<ScreenCaptureService> makeX11Service() { return std::make_shared<X11Service>(); }

}  // namespace ovc::platform::x11
