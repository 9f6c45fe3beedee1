// The screen capture service on Wayland desktops: the portal's ScreenCast.
#include "platform/portal/portal_service.h"

#include <cstdlib>
#include <mutex>

#include "platform/portal/portal_error.h"
#include "platform/portal/portal_session.h"
#include "platform/portal/portal_stream.h"
#include "platform/serial_queue.h"

namespace ovc::platform::portal {
namespace {

// A display of the portal: one stream of the session the user agreed to.
struct PortalDisplay final : Display {
  std::shared_ptr<PortalSession> session;
  CastStream cast;
};

std::shared_ptr<const Display> makeDisplay(const std::shared_ptr<PortalSession>& session,
                                           const CastStream& cast) {
  auto display = std::make_shared<PortalDisplay>();
  display->displayID = cast.nodeId;
  display->width = cast.width;
  display->height = cast.height;
  display->originX = cast.x;
  display->originY = cast.y;
  display->name = cast.id.empty() ? "screencast-" + std::to_string(cast.nodeId) : cast.id;
  display->session = session;
  display->cast = cast;
  return display;
}

struct GrantedDisplays {
  std::mutex mutex;
  std::vector<Display> displays;  // guarded by mutex
};

GrantedDisplays& granted() {
  static auto* displays = new GrantedDisplays;
  return *displays;
}

void setGranted(std::vector<Display> displays) {
  GrantedDisplays& g = granted();
  std::lock_guard lock(g.mutex);
  g.displays = std::move(displays);
}

class PortalService final : public ScreenCaptureService {
 public:
  PortalService() : queue_(SerialQueue::make("com.orvanta.capture.portal")) {}

  // The user's consent is part of this step: it completes when the desktop's
  // dialog has been answered (or at once, with a grant kept from before).
  void getShareableContent(ContentHandler handler) override {
    getShareableContentForStart(0, std::move(handler));  // not a numbered start
  }

  void getShareableContentForStart(uint64_t start, ContentHandler handler) override {
    PortalSession::open(
        start, [handler = std::move(handler)](const std::shared_ptr<PortalSession>& session,
                                              OptionalError error) {
          if (error) {
            if (error->code == static_cast<int64_t>(ErrorCode::declined)) setGranted({});
            return handler(nullptr, std::move(error));
          }
          std::vector<std::shared_ptr<const Display>> displays;
          std::vector<Display> plain;
          for (const CastStream& cast : session->streams()) {
            displays.push_back(makeDisplay(session, cast));
            plain.push_back(*displays.back());
          }
          setGranted(std::move(plain));
          handler(std::make_shared<ShareableContent>(std::move(displays)), std::nullopt);
        });
  }

  std::shared_ptr<Stream> makeStream(std::shared_ptr<ContentFilter> filter,
                                     std::shared_ptr<StreamConfiguration> configuration,
                                     std::shared_ptr<StreamDelegate> delegate) override {
    if (!filter || !filter->display() || !configuration) return nullptr;
    // Displays reach a filter only from this service's own content.
    const auto& display = static_cast<const PortalDisplay&>(*filter->display());
    return std::make_shared<PortalStream>(display.session, display.cast, *configuration,
                                          std::move(delegate), queue_);
  }

 private:
  std::shared_ptr<SerialQueue> queue_;
};

}  // namespace

std::vector<Display> grantedDisplays() {
  GrantedDisplays& g = granted();
  std::lock_guard lock(g.mutex);
  return g.displays;
}

bool sessionOffersScreenCast() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return wayland && *wayland && PortalSession::busOffersScreenCast();
}

std::shared_ptr<ScreenCaptureService> makePortalService() {
  return std::make_shared<PortalService>();
}

}  // namespace ovc::platform::portal
