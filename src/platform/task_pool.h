#pragma once

#include <functional>

namespace ovc::platform {

// Runs work on a small pool of background threads, created on first use and
// never joined. post() never waits for the work.
void postToTaskPool(std::function<void()> work);

}  // namespace ovc::platform
