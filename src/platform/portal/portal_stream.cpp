/*
 * Fronts a shared ScreenCast: the constructor builds it from the session, one node and the
 * settings, the stream calls forward to it, and the destructor abandons it.
 */
#include "platform/portal/portal_stream.h"

#include "platform/portal/screen_cast.h"

namespace ovc::platform::portal {

PortalStream::PortalStream(std::shared_ptr<PortalSession> session, const CastStream& cast,
                           const StreamConfiguration& configuration,
                           std::shared_ptr<StreamDelegate> delegate,
                           std::shared_ptr<SerialQueue> serviceQueue) {
  // Copied field by field, so the cast needs neither `cast` nor `configuration` once the
  // constructor returns.
  CastSettings settings;
  settings.nodeId = cast.nodeId;
  settings.width = configuration.width();
  settings.height = configuration.height();
  settings.pixelFormat = configuration.pixelFormat();
  settings.minimumFrameInterval = configuration.minimumFrameInterval();
  settings.queueDepth = configuration.queueDepth();
  // The cursor is the portal's to draw: the session asked for it embedded.
  cast_ = std::make_shared<ScreenCast>(std::move(session), settings, std::move(delegate), this,
                                       std::move(serviceQueue));
}

// The cast was given a bare `this` and, being shared, can outlive the stream, so it must be told
// before that pointer dangles.
PortalStream::~PortalStream() { cast_->abandon(); }

// The result and `error` are left to the cast; nothing is checked here.
bool PortalStream::addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                   std::shared_ptr<SerialQueue> queue, OptionalError& error) {
  return cast_->addOutput(std::move(output), type, std::move(queue), error);
}

void PortalStream::startCapture(CompletionHandler handler) { cast_->start(std::move(handler)); }

void PortalStream::stopCapture(CompletionHandler handler) { cast_->stop(std::move(handler)); }

}  // namespace ovc::platform::portal
