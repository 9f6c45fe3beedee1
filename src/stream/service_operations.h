#pragma once

// Every operation of the screen capture service that the library uses, in one
// place, each with the form the start and stop sequences await.

#include <chrono>
#include <memory>

#include "platform/runtime/background_task.h"
#include "platform/service/screen_capture_service.h"

namespace ovc {

struct ContentAnswer {
  std::shared_ptr<platform::ShareableContent> content;
  platform::OptionalError error;
};

// The displays on offer to the start of `generation`. co_await the result.
platform::Completion<ContentAnswer> requestShareableContent(uint64_t generation);

struct DisplayListAnswer {
  platform::DisplayList list;
  platform::OptionalError error;
};

// The displays the service can list without asking anyone, synchronously: an
// error when the service did not answer within `limit`. The service is asked
// from the task pool, so that not even its making on first use (which may
// ask a bus) holds the caller longer.
DisplayListAnswer listDisplaysWithin(std::chrono::milliseconds limit);

// A filter for the whole display, nothing excluded.
std::shared_ptr<platform::ContentFilter> makeDisplayFilter(
    std::shared_ptr<const platform::Display> display);

std::shared_ptr<platform::StreamConfiguration> makeStreamConfiguration();

std::shared_ptr<platform::Stream> makeStream(
    std::shared_ptr<platform::ContentFilter> filter,
    std::shared_ptr<platform::StreamConfiguration> configuration,
    std::shared_ptr<platform::StreamDelegate> delegate);

// Adds `output` as the stream's screen output on `queue`, or says why the stream refused it.
[[nodiscard]] platform::OptionalError addScreenOutput(
    platform::Stream& stream, std::shared_ptr<platform::StreamOutput> output,
    std::shared_ptr<platform::SerialQueue> queue);

// Start and stop; co_await the result: no error means done. The stream is kept
// alive until the service has answered.
platform::Completion<platform::OptionalError> startStream(std::shared_ptr<platform::Stream> stream);
platform::Completion<platform::OptionalError> stopStream(std::shared_ptr<platform::Stream> stream);

}  // namespace ovc
