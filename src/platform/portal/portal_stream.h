#pragma once

#include <memory>

#include "platform/portal/portal_session.h"
#include "platform/serial_queue.h"
#include "platform/stream.h"
#include "platform/stream_configuration.h"

namespace ovc::platform::portal {

class ScreenCast;

// A stream of the portal service: one PipeWire node of a portal session,
// read into the pool of frames. The settings are taken when the stream is
// made. Dropping a running stream ends its cast without a word.
class PortalStream final : public Stream {
 public:
  PortalStream(std::shared_ptr<PortalSession> session, const CastStream& cast,
               const StreamConfiguration& configuration, std::shared_ptr<StreamDelegate> delegate,
               std::shared_ptr<SerialQueue> serviceQueue);
  ~PortalStream() override;

  bool addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                       std::shared_ptr<SerialQueue> queue, OptionalError& error) override;
  void startCapture(CompletionHandler handler) override;
  void stopCapture(CompletionHandler handler) override;

 private:
  std::shared_ptr<ScreenCast> cast_;
};

}  // namespace ovc::platform::portal
