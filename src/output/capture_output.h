#pragma once

#include <cstdint>

#include "platform/service/stream.h"

namespace ovc {

// A stream's output and delegate: turns each screen sample into one call of the
// host's callback, and records a stream that stopped by itself. It acts only
// while the state still carries the generation of the start that made it.
class CaptureOutput final : public platform::StreamOutput, public platform::StreamDelegate {
 public:
  explicit CaptureOutput(uint64_t generation) : generation_(generation) {}

  uint64_t generation() const { return generation_; }

  void streamDidOutputSampleBuffer(const platform::Stream* stream,
                                   const std::shared_ptr<platform::SampleBuffer>& sample,
                                   platform::StreamOutputType type) override;
  void streamDidStopWithError(const platform::Stream* stream,
                              const platform::Error& error) override;

 private:
  const uint64_t generation_;
};

}  // namespace ovc
