#pragma once

// A capture checked in a process of its own: the test binary runs itself
// under `unshare --ipc` with --capture-child to be a host in another IPC
// namespace.

#include <gtest/gtest.h>

#include "test_client.h"

namespace ovc::faults {

using x11support::Rect;

enum class GrabPath { memfd, sysv, getImage };

// Captures the first display of DISPLAY (the painted picture, kWidth x
// kHeight) and checks the frames pixel for pixel outside `cursor`, and that
// the mappings show `expected` and nothing else.
::testing::AssertionResult capturesBy(GrabPath expected, Rect cursor);

// The child's side: argv[1] is "--capture-child". Returns its exit status.
int captureChildMain(int argc, char** argv);

}  // namespace ovc::faults
