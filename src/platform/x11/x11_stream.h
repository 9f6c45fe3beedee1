#pragma once

#include <memory>

#include "platform/content.h"
#include "platform/serial_queue.h"
#include "platform/stream.h"
#include "platform/stream_configuration.h"

namespace ovc::platform::x11 {

class CaptureSession;

// A stream of the X11 service: the Stream interface over a CaptureSession.
// The settings are taken when the stream is made. Dropping a running stream
// stops its capture without a word and without waiting for it.
class X11Stream final : public Stream {
 public:
  X11Stream(const Display& display, const StreamConfiguration& configuration,
            std::shared_ptr<StreamDelegate> delegate, std::shared_ptr<SerialQueue> serviceQueue);
  ~X11Stream() override;

  bool addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                       std::shared_ptr<SerialQueue> queue, OptionalError& error) override;
  void startCapture(CompletionHandler handler) override;
  void stopCapture(CompletionHandler handler) override;

 private:
  std::shared_ptr<CaptureSession> session_;
};

}  // namespace ovc::platform::x11
