#include "wait_until.h"

#include <thread>

namespace ovc::x11support {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(2ms);  // between looks; nothing to wait on
  }
}

}  // namespace ovc::x11support
