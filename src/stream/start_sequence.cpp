/*
 * Runs a start as one coroutine: ask for the content, choose a display, configure and start a
 * stream, then commit it to the state. The generation goes with the request, the output and the
 * commit, tying them to one start. Until the commit a failure is raised and the shared state is
 * untouched; after it nothing is raised for a service error.
 */
#include "stream/start_sequence.h"

#include <string>

#include "output/capture_output.h"
#include "platform/runtime/log.h"
#include "state/capture_state.h"
#include "stream/capture_geometry.h"
#include "stream/library_errors.h"
#include "stream/service_operations.h"

namespace ovc {
namespace {

constexpr int64_t kQueueDepth = 3;

}  // namespace

platform::Async<void> startCaptureInternal(int32_t displayID, int32_t targetMaxWidth,
                                           int32_t targetMaxHeight, int32_t fps,
                                           uint64_t generation) {
  auto contentRequest = requestShareableContent(generation);
  ContentAnswer answer = co_await contentRequest;
  // The error is tested first, so an answer with both an error and content counts as a failure.
  if (answer.error) platform::raise(std::move(*answer.error));
  if (!answer.content) platform::raise(noContentError());
  const auto content = std::move(answer.content);

  const auto display = selectDisplay(displayID, content->displays());
  if (!display) platform::raise(noDisplayError());

  const auto filter = makeDisplayFilter(display);
  const OutputSize size = fitOutputSize(display->width, display->height, targetMaxWidth,
                                        targetMaxHeight);
  const int32_t rate = clampFrameRate(fps);

  const auto configuration = makeStreamConfiguration();
  configuration->setWidth(size.width);
  configuration->setHeight(size.height);
  configuration->setPixelFormat(platform::kPixelFormat32BGRA);
  // Uses the clamped rate, which is at least 1, where the raw fps may be 0 or negative.
  configuration->setMinimumFrameInterval(platform::makeFrameTime(1, rate));
  configuration->setQueueDepth(kQueueDepth);
  configuration->setCapturesAudio(false);
  configuration->setShowsCursor(true);

  // One object serves as both the stream's delegate and its screen output.
  const auto output = std::make_shared<CaptureOutput>(generation);
  const auto queue = platform::SerialQueue::make();
  const auto stream = makeStream(filter, configuration, output);
  if (!stream) platform::raise(noStreamError());

  // The output is attached before the start, so that the first frame already has a receiver.
  if (platform::OptionalError refusal = addScreenOutput(*stream, output, queue)) {
    platform::raise(std::move(*refusal));
  }

  auto startRequest = startStream(stream);
  if (platform::OptionalError startError = co_await startRequest) {
    platform::raise(std::move(*startError));
  }

  // A stop or a newer start may have come during either await, and this is where it is noticed.
  // The pointers are passed as copies because the stale case still needs the stream.
  switch (commitStart(generation, stream, output, queue)) {
    // The state never held this stream, so no stop task will ever be handed it; it has to be
    // stopped here.
    case Commit::stale: {
      auto stopRequest = stopStream(stream);
      co_await stopRequest;  // a stale start's stop is quiet: its outcome is dropped
      break;
    }
    case Commit::publishedHalted: break;
    case Commit::published:
      platform::logLine("[OrvantaCapture] Capture started display=" +
                        std::to_string(display->displayID) + ", " + std::to_string(size.width) +
                        "x" + std::to_string(size.height) + ", fps=" + std::to_string(rate));
      break;
  }
}

}  // namespace ovc
