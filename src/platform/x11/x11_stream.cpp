/*
 * Builds one capture session from a display and a stream configuration, then forwards the output,
 * start and stop calls to it.
 */
#include "platform/x11/x11_stream.h"

#include "platform/x11/capture_session.h"

namespace ovc::platform::x11 {

X11Stream::X11Stream(const Display& display, const StreamConfiguration& configuration,
                     std::shared_ptr<StreamDelegate> delegate,
                     std::shared_ptr<SerialQueue> serviceQueue) {
  // The configuration is read only here, so a later change to it does not reach the session
  // through this class.
  CaptureSettings settings;
  settings.server = display.server;
  settings.displayID = display.displayID;
  settings.displayName = display.name;
  settings.pixelFormat = configuration.pixelFormat();
  settings.width = configuration.width();
  settings.height = configuration.height();
  settings.minimumFrameInterval = configuration.minimumFrameInterval();
  settings.queueDepth = configuration.queueDepth();
  settings.showsCursor = configuration.showsCursor();
  // The session gets a raw `this`, which holds no share in the stream and is valid only until the
  // destructor ends.
  session_ = std::make_shared<CaptureSession>(std::move(settings), std::move(delegate), this,
                                              std::move(serviceQueue));
}

// Tells the session before the stream's share of it is released, since other holders may keep it
// alive longer.
X11Stream::~X11Stream() { session_->abandon(); }

bool X11Stream::addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                std::shared_ptr<SerialQueue> queue, OptionalError& error) {
  // An empty result means accepted; `error` is written only on refusal and otherwise keeps the
  // caller's old value.
  OptionalError refusal = session_->addOutput(std::move(output), type, std::move(queue));
  if (!refusal) return true;
  error = std::move(refusal);
  return false;
}

void X11Stream::startCapture(CompletionHandler handler) { session_->start(std::move(handler)); }

void X11Stream::stopCapture(CompletionHandler handler) { session_->stop(std::move(handler)); }

}  // namespace ovc::platform::x11
