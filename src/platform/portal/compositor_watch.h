#pragma once

// Notices the Wayland compositor going away: a connection of our own to it
// (WAYLAND_DISPLAY) that is never used, only watched for its end. A dead
// compositor sends no portal signal; the cast's node only goes away later.

#include <functional>
#include <memory>

namespace ovc::platform::portal {

class CompositorWatch {
 public:
  // `gone` runs once, on the GLib thread. Made and dropped on that thread.
  // Null when there is no compositor to watch.
  static std::unique_ptr<CompositorWatch> make(std::function<void()> gone);
  ~CompositorWatch();
  CompositorWatch(const CompositorWatch&) = delete;
  CompositorWatch& operator=(const CompositorWatch&) = delete;

 private:
  struct State;
  explicit CompositorWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ovc::platform::portal
