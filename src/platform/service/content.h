#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ovc::platform {

// One display that can be captured.
struct Display {
  uint32_t displayID = 0;
  int64_t width = 0;   // pixels
  int64_t height = 0;  // pixels
  // Besides what capture needs: for listing displays and for the backend.
  std::string name;
  int64_t originX = 0;
  int64_t originY = 0;
  bool isPrimary = false;
  // The server the service found it on, which its streams capture from
  // (X11: the display name as DISPLAY gave it when the displays were asked for).
  std::string server;
};

// What the service offers to capture, as one snapshot.
class ShareableContent {
 public:
  explicit ShareableContent(std::vector<std::shared_ptr<const Display>> displays)
      : displays_(std::move(displays)) {}

  // In the service's order.
  const std::vector<std::shared_ptr<const Display>>& displays() const { return displays_; }

 private:
  std::vector<std::shared_ptr<const Display>> displays_;
};

// What a stream captures: one whole display, nothing excluded.
class ContentFilter {
 public:
  explicit ContentFilter(std::shared_ptr<const Display> display) : display_(std::move(display)) {}
  const std::shared_ptr<const Display>& display() const { return display_; }

 private:
  std::shared_ptr<const Display> display_;
};

}  // namespace ovc::platform
