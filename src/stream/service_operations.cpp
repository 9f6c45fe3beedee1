#include "stream/service_operations.h"

#include <condition_variable>
#include <optional>

#include "platform/runtime/lock.h"
#include "platform/runtime/task_pool.h"
#include "stream/library_errors.h"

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

DisplayListAnswer listDisplaysWithin(std::chrono::milliseconds limit) {
  // Shared with the request, which may be answered long after the wait gave up.
  struct Pending {
    platform::Lock lock;
    std::condition_variable answered;
    std::optional<DisplayListAnswer> answer GUARDED_BY(lock);
  };
  auto pending = std::make_shared<Pending>();
  auto handler = [pending](platform::DisplayList list, OptionalError error) {
    platform::LockGuard guard(pending->lock);
    if (pending->answer) return;  // a service that answers twice: the first counts
    pending->answer = DisplayListAnswer{std::move(list), std::move(error)};
    pending->answered.notify_all();
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  try {
    platform::postToTaskPool([handler] {
      try {
        platform::screenCaptureService().listDisplays(handler);
      } catch (const std::exception& e) {
        handler({}, internalError(std::string("Listing the displays failed: ") + e.what()));
      }
    });
  } catch (const std::exception& e) {  // no memory for the task, or no thread for the pool
    return {{}, internalError(std::string("No task to list the displays on: ") + e.what())};
  }
  platform::LockGuard guard(pending->lock);
  while (!pending->answer) {
    if (!guard.waitUntil(pending->answered, deadline) && !pending->answer)
      return {{}, listTimeoutError()};
  }
  return std::move(*pending->answer);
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

OptionalError addScreenOutput(platform::Stream& stream,
                              std::shared_ptr<platform::StreamOutput> output,
                              std::shared_ptr<platform::SerialQueue> queue) {
  return stream.addStreamOutput(std::move(output), platform::StreamOutputType::screen,
                                std::move(queue));
}

Completion<OptionalError> startStream(std::shared_ptr<platform::Stream> stream) {
  return Completion<OptionalError>(
      [stream = std::move(stream)](Completion<OptionalError>::Handler handler) {
        // The inner closure copies the stream although its body never uses it: that copy is what
        // holds the stream while the answer is outstanding.
        stream->startCapture([stream, handler = std::move(handler)](OptionalError error) {
          handler(std::move(error));
        });
      });
}

Completion<OptionalError> stopStream(std::shared_ptr<platform::Stream> stream) {
  return Completion<OptionalError>(
      [stream = std::move(stream)](Completion<OptionalError>::Handler handler) {
        // The hold matters even more here, because stopCaptureInternal moves its own reference in
        // and keeps none.
        stream->stopCapture([stream, handler = std::move(handler)](OptionalError error) {
          handler(std::move(error));
        });
      });
}

}  // namespace ovc
