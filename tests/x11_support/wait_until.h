#pragma once

// Waiting on state that offers nothing to wait on (OVC_IsCapturing, the log,
// /proc, the server's monitors), always with a deadline.

#include <chrono>
#include <functional>

namespace ovc::x11support {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: the suites also run under the sanitizers on two cores.
inline constexpr auto kTimeout = 20s;

// Polls `condition` until it holds or `timeout` has passed; the last look
// decides, so a condition met just at the deadline still counts.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = kTimeout);

}  // namespace ovc::x11support
