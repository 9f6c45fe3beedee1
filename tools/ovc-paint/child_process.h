#pragma once

// Children of a test or benchmark process (Xvfb, ovc-paint, xrandr, ...) that
// never outlive it, and the few ways of waiting on them.

#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX signals, not <csignal>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ovc::paint {

using Clock = std::chrono::steady_clock;

struct ChildSetup {
  std::vector<std::string> argv;
  std::vector<std::string> environment;  // NAME=value, replacing what this process has
  int keepFd = -1;                       // stays open across exec
  int stdoutFd = -1;                     // -1: /dev/null
  int stderrFd = -1;                     // -1: /dev/null
};

// Starts the child, which gets SIGKILL when this process dies. Throws
// std::runtime_error, with errno's words, when it cannot be run at all.
pid_t spawn(const ChildSetup& setup);

// Waits for `pid` to end within the deadline; true when it did and is reaped,
// with its wait status in `status`.
bool reapBy(pid_t pid, Clock::time_point deadline, int* status = nullptr);

// Sends `signal` and reaps the child, with SIGKILL when it is still there
// after 5 s; `pid` becomes -1.
void terminate(pid_t& pid, int signal = SIGTERM);

// The first line written on `fd`, without its newline; nothing when the
// writers closed it first or the deadline passed.
std::optional<std::string> readLine(int fd, Clock::time_point deadline);

// Everything written to the file (a memfd) behind `fd` so far, from its start.
std::string contentsOf(int fd);

// What is left until `deadline`, for poll().
int millisLeft(Clock::time_point deadline);

}  // namespace ovc::paint
