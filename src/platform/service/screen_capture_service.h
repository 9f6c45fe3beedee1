#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/runtime/error.h"
#include "platform/service/content.h"
#include "platform/service/stream.h"
#include "platform/service/stream_configuration.h"

namespace ovc::platform {

// The displays a service knows without asking anyone.
struct DisplayList {
  std::vector<std::shared_ptr<const Display>> displays;  // in the order a start picks them
  // Only those of a grant this process already has (a desktop that asks the
  // user before anything is shared), not every display there is.
  bool grantedOnly = false;
};

// The screen capture service: what can be captured, and streams that capture it.
class ScreenCaptureService {
 public:
  // Exactly one call, on any thread: content, or an error (an error wins).
  using ContentHandler =
      std::function<void(std::shared_ptr<ShareableContent> content, OptionalError error)>;

  // Exactly one call, on any thread, perhaps inline: the list, or an error.
  using DisplayListHandler = std::function<void(DisplayList list, OptionalError error)>;

  virtual ~ScreenCaptureService() = default;

  virtual void getShareableContent(ContentHandler handler) = 0;
  // What could be captured, for listing: never asks the user, never changes
  // what the service captures, and may answer late or not at all when the
  // system it asks is stuck (the caller bounds its wait).
  virtual void listDisplays(DisplayListHandler handler) = 0;
  // The same for the start numbered `start`: starts are numbered in the order
  // the host made them and run one at a time, so a request of a lower number
  // than one seen before belongs to a start that was stopped. A service whose
  // content comes with the user's consent uses that to hand a dialog that is
  // up to the later start; by default the plain request.
  virtual void getShareableContentForStart(uint64_t start, ContentHandler handler) {
    (void)start;
    getShareableContent(std::move(handler));
  }
  // A filter for the whole display and a configuration of defaults: the same
  // plain values for every service.
  virtual std::shared_ptr<ContentFilter> makeContentFilter(std::shared_ptr<const Display> display);
  virtual std::shared_ptr<StreamConfiguration> makeStreamConfiguration();
  virtual std::shared_ptr<Stream> makeStream(std::shared_ptr<ContentFilter> filter,
                                             std::shared_ptr<StreamConfiguration> configuration,
                                             std::shared_ptr<StreamDelegate> delegate) = 0;
};

// The service in use, made on first use and kept for the life of the process.
ScreenCaptureService& screenCaptureService();

// Makes the service. Defined once per build by the backend that is linked in:
// the X11 service in the shipped library, a fake in the core's tests.
std::shared_ptr<ScreenCaptureService> createScreenCaptureService();

}  // namespace ovc::platform
