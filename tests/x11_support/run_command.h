#pragma once

// Commands run to their end with a deadline: xrandr on a private server, or
// this test binary again in an IPC namespace of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "wait_until.h"

namespace ovc::x11support {

// How a command ended, with its stdout and stderr together.
struct Finished {
  bool exited = false;  // false: killed by a signal, or killed at the deadline
  int status = -1;      // the exit status when it exited (127: it could not be run)
  std::string output;
};
Finished runToEnd(const std::vector<std::string>& argv,
                  std::chrono::milliseconds timeout = kTimeout,
                  const std::vector<std::string>& extraEnvironment = {});

// Runs xrandr on `display` with `arguments`; a failure carries its words.
::testing::AssertionResult xrandr(const std::string& display,
                                  const std::vector<std::string>& arguments);

}  // namespace ovc::x11support
