#pragma once

// The service's first display, as a start would find it; null when the
// service did not answer in time or offered none.

#include <chrono>
#include <future>
#include <memory>

#include "platform/service/screen_capture_service.h"

namespace ovc::resources {

inline std::shared_ptr<const platform::Display> firstDisplay(
    platform::ScreenCaptureService& service, std::chrono::milliseconds timeout) {
  auto content = std::make_shared<std::promise<std::shared_ptr<platform::ShareableContent>>>();
  std::future<std::shared_ptr<platform::ShareableContent>> answered = content->get_future();
  service.getShareableContent(
      [content](std::shared_ptr<platform::ShareableContent> c, platform::OptionalError) {
        content->set_value(std::move(c));
      });
  if (answered.wait_for(timeout) != std::future_status::ready) return nullptr;
  const auto shared = answered.get();
  return shared && !shared->displays().empty() ? shared->displays().front() : nullptr;
}

}  // namespace ovc::resources
