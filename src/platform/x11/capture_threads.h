#pragma once

#include <functional>

namespace ovc::platform::x11 {

// At most this many captures run at once; more wait for a thread to come free.
inline constexpr unsigned kCaptureThreads = 8;

// Runs `capture` on one of a bounded set of threads. A capture holds its thread
// from its set-up to its end, so however fast streams are started, threads (and
// whatever a capture holds) stay bounded. Waiting captures run newest first:
// a host runs one capture at a time and starts another only once the one
// before was stopped or has ended, so every capture still waiting behind a
// newer one belongs to a start that is already superseded. A flood of starts
// thus never delays the one that counts. A thread with nothing left to run
// ends. Throws std::system_error when no thread at all can be had.
void runOnCaptureThread(std::function<void()> capture);

}  // namespace ovc::platform::x11
