#pragma once

#include <memory>
#include <utility>

#include "platform/service/stream.h"
#include "platform/stream_life/stream_life.h"

namespace ovc::platform::stream_life {

// Every service's Stream: the interface over the service's StreamLife. The
// life outlives this object while its source winds down, so dropping a
// stream never waits; a running one is stopped without a word.
class ServiceStream final : public Stream {
 public:
  // A stream whose life is a `Life` made from this stream (its sender) and `args`.
  template <class Life, class... Args>
  static std::shared_ptr<Stream> make(Args&&... args) {
    std::shared_ptr<ServiceStream> stream(new ServiceStream);
    stream->life_ = std::make_shared<Life>(stream.get(), std::forward<Args>(args)...);
    return stream;
  }
  ~ServiceStream() override {
    if (life_) life_->abandon();
  }

  [[nodiscard]] OptionalError addStreamOutput(std::shared_ptr<StreamOutput> output,
                                              StreamOutputType type,
                                              std::shared_ptr<SerialQueue> queue) override {
    return life_->addOutput(std::move(output), type, std::move(queue));
  }
  void startCapture(CompletionHandler handler) override { life_->start(std::move(handler)); }
  void stopCapture(CompletionHandler handler) override { life_->stop(std::move(handler)); }

 private:
  ServiceStream() = default;
  std::shared_ptr<StreamLife> life_;
};

}  // namespace ovc::platform::stream_life
