// The screen capture service on Wayland desktops: the portal's ScreenCast.
#include "platform/portal/portal_service.h"

#include <cstdlib>

#include "platform/portal/portal_capture.h"
#include "platform/portal/portal_error.h"
#include "platform/portal/portal_session.h"
#include "platform/portal/screen_cast_handshake.h"
#include "platform/runtime/lock.h"
#include "platform/runtime/serial_queue.h"
#include "platform/stream_life/service_stream.h"

namespace ovc::platform::portal {
namespace {

// A display of the portal: one stream of the session the user agreed to.
struct PortalDisplay final : Display {
  std::shared_ptr<PortalSession> session;
  CastNode cast;
};

void describeCast(const CastNode& cast, Display& display) {
  display.displayID = cast.nodeId;
  display.width = cast.width;
  display.height = cast.height;
  display.originX = cast.x;
  display.originY = cast.y;
  display.name = cast.id.empty() ? "screencast-" + std::to_string(cast.nodeId) : cast.id;
}

std::shared_ptr<const Display> makeDisplay(const std::shared_ptr<PortalSession>& session,
                                           const CastNode& cast) {
  auto display = std::make_shared<PortalDisplay>();
  describeCast(cast, *display);
  display->session = session;
  display->cast = cast;
  return display;
}

// The screens of the last session opened, as plain displays that keep no
// session alive. Any thread.
class GrantedDisplays {
 public:
  void remember(const std::vector<CastNode>& casts) EXCLUDES(lock_) {
    std::vector<std::shared_ptr<const Display>> displays;
    for (const CastNode& cast : casts) {
      auto display = std::make_shared<Display>();
      describeCast(cast, *display);
      displays.push_back(std::move(display));
    }
    LockGuard held(lock_);
    displays_.swap(displays);
  }  // the displays replaced go here, outside the lock
  std::vector<std::shared_ptr<const Display>> displays() const EXCLUDES(lock_) {
    LockGuard held(lock_);
    return displays_;
  }

 private:
  mutable Lock lock_;
  std::vector<std::shared_ptr<const Display>> displays_ GUARDED_BY(lock_);
};

class PortalService final : public ScreenCaptureService {
 public:
  PortalService() : queue_(SerialQueue::make(QueueWork::library)) {}

  // The user's consent is part of this step: it completes when the desktop's
  // dialog has been answered (or at once, with a grant kept from before).
  void getShareableContent(ContentHandler handler) override {
    getShareableContentForStart(0, std::move(handler));  // not a numbered start
  }

  void getShareableContentForStart(uint64_t start, ContentHandler handler) override {
    openScreenCast(start, [granted = granted_, handler = std::move(handler)](
                              const std::shared_ptr<PortalSession>& session, OptionalError error) {
      if (error) {
        // A declined dialog takes back what was granted; other failures say nothing of it.
        if (error->code == static_cast<int64_t>(ErrorCode::declined)) granted->remember({});
        return handler(nullptr, std::move(error));
      }
      std::vector<std::shared_ptr<const Display>> displays;
      for (const CastNode& cast : session->casts()) displays.push_back(makeDisplay(session, cast));
      granted->remember(session->casts());
      handler(std::make_shared<ShareableContent>(std::move(displays)), std::nullopt);
    });
  }

  // Only the screens of the grant this process has: listing them all would
  // take the user's dialog.
  void listDisplays(DisplayListHandler handler) override {
    DisplayList list;
    list.grantedOnly = true;
    list.displays = granted_->displays();
    handler(std::move(list), std::nullopt);
  }

  std::shared_ptr<Stream> makeStream(std::shared_ptr<ContentFilter> filter,
                                     std::shared_ptr<StreamConfiguration> configuration,
                                     std::shared_ptr<StreamDelegate> delegate) override {
    if (!filter || !filter->display() || !configuration) return nullptr;
    // Displays reach a filter only from this service's own content.
    const auto& display = static_cast<const PortalDisplay&>(*filter->display());
    // The cursor is the portal's to draw: the session asked for it embedded.
    return stream_life::ServiceStream::make<PortalCapture>(
        display.session, display.cast.nodeId, *configuration, std::move(delegate), queue_);
  }

 private:
  std::shared_ptr<SerialQueue> queue_;
  // Shared with the openings under way, which may answer after the service is gone.
  std::shared_ptr<GrantedDisplays> granted_ = std::make_shared<GrantedDisplays>();
};

}  // namespace

bool sessionOffersScreenCast() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return wayland && *wayland && PortalSession::busOffersScreenCast();
}

std::shared_ptr<ScreenCaptureService> makePortalService() {
  return std::make_shared<PortalService>();
}

}  // namespace ovc::platform::portal
