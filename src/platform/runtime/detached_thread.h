#pragma once

#include <functional>

namespace ovc::platform {

// Starts a thread that runs `body` and is never joined, named `name` (at most 15
// characters) for debuggers and /proc, with SIGPIPE blocked. Throws
// std::system_error when the system has no thread to give; its what() names
// the thread and the limits that may have refused it.
void startDetachedThread(const char* name, std::function<void()> body);

// For tests: asked before every thread the library starts; returning true makes
// that start fail as if the system had refused it. Null (the default) asks nothing.
using ThreadStartHook = bool (*)();
void setThreadStartHook(ThreadStartHook hook);

}  // namespace ovc::platform
