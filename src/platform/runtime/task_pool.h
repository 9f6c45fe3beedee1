#pragma once

#include <cstdint>
#include <functional>

namespace ovc::platform {

// Runs work on a small pool of background threads, started by the first post
// and never joined. post() never waits for the work. It throws (and nothing is
// posted) only when the work cannot be stored, or when the pool has no thread
// yet and the system gives none.
void postToTaskPool(std::function<void()> work);

// For tests: how much work has been posted so far, and whether none waits or
// runs now. Two equal counts around a look elsewhere mean nothing came in between.
struct TaskPoolActivity {
  uint64_t posted = 0;
  bool idle = true;
};
TaskPoolActivity taskPoolActivity();

}  // namespace ovc::platform
