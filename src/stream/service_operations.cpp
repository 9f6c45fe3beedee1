#include "stream/service_operations.h"

namespace ovc {

using platform::Completion;
using platform::OptionalError;

Completion<ContentAnswer> requestShareableContent(uint64_t generation) {
  return Completion<ContentAnswer>([generation](Completion<ContentAnswer>::Handler handler) {
    platform::screenCaptureService().getShareableContentForStart(
        generation, [handler = std::move(handler)](
                        std::shared_ptr<platform::ShareableContent> content, OptionalError error) {
          handler(ContentAnswer{std::move(content), std::move(error)});
        });
  });
}

std::shared_ptr<platform::ContentFilter> makeDisplayFilter(
    std::shared_ptr<const platform::Display> display) {
  return platform::screenCaptureService().makeContentFilter(std::move(display));
}

std::shared_ptr<platform::StreamConfiguration> makeStreamConfiguration() {
  return platform::screenCaptureService().makeStreamConfiguration();
}

std::shared_ptr<platform::Stream> makeStream(
    std::shared_ptr<platform::ContentFilter> filter,
    std::shared_ptr<platform::StreamConfiguration> configuration,
    std::shared_ptr<platform::StreamDelegate> delegate) {
  return platform::screenCaptureService().makeStream(std::move(filter), std::move(configuration),
                                                     std::move(delegate));
}

bool addScreenOutput(platform::Stream& stream, std::shared_ptr<platform::StreamOutput> output,
                     std::shared_ptr<platform::SerialQueue> queue, OptionalError& error) {
  error.reset();
  return stream.addStreamOutput(std::move(output), platform::StreamOutputType::screen,
                                std::move(queue), error);
}

Completion<OptionalError> startStream(std::shared_ptr<platform::Stream> stream) {
  return Completion<OptionalError>(
      [stream = std::move(stream)](Completion<OptionalError>::Handler handler) {
        stream->startCapture([stream, handler = std::move(handler)](OptionalError error) {
          handler(std::move(error));
        });
      });
}

Completion<OptionalError> stopStream(std::shared_ptr<platform::Stream> stream) {
  return Completion<OptionalError>(
      [stream = std::move(stream)](Completion<OptionalError>::Handler handler) {
        stream->stopCapture([stream, handler = std::move(handler)](OptionalError error) {
          handler(std::move(error));
        });
      });
}

}  // namespace ovc
