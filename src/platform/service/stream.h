#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/runtime/error.h"
#include "platform/runtime/serial_queue.h"
#include "platform/service/sample_buffer.h"

namespace ovc::platform {

class Stream;

// What a stream's samples carry; the library asks for screen samples only.
enum class StreamOutputType : intptr_t { screen = 0, audio = 1 };

// Receives a stream's samples, on the queue given to Stream::addStreamOutput.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  // `stream` identifies the sender only; it may already be gone and is never dereferenced.
  virtual void streamDidOutputSampleBuffer(const Stream* stream,
                                           const std::shared_ptr<SampleBuffer>& sample,
                                           StreamOutputType type) = 0;
};

// Told when a stream stopped by itself, on a thread of the service's choosing.
class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void streamDidStopWithError(const Stream* stream, const Error& error) = 0;
};

// Called exactly once per operation, on any thread: no error means success.
using CompletionHandler = std::function<void(OptionalError error)>;

// A capture stream of the service. It holds its delegate, its outputs and their
// queues until it is gone. Dropping a stream that runs stops it without a word.
class Stream {
 public:
  virtual ~Stream() = default;

  // Samples of `type` reach `output` on `queue`, unless the stream refuses
  // them: then the error says why.
  [[nodiscard]] virtual OptionalError addStreamOutput(std::shared_ptr<StreamOutput> output,
                                                      StreamOutputType type,
                                                      std::shared_ptr<SerialQueue> queue) = 0;
  virtual void startCapture(CompletionHandler handler) = 0;
  virtual void stopCapture(CompletionHandler handler) = 0;
};

}  // namespace ovc::platform
