#pragma once

#include <functional>

namespace ovc::platform {

// Runs work on a small pool of background threads, started by the first post
// and never joined. post() never waits for the work. It throws (and nothing is
// posted) only when the work cannot be stored, or when the pool has no thread
// yet and the system gives none.
void postToTaskPool(std::function<void()> work);

}  // namespace ovc::platform
