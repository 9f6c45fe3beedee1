// fork() in a capturing host: the child has none of the library's threads, so
// it may only ask; what it is told must be true, and asking must not hang.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "capture_test.h"

namespace ovc::test {
namespace {

// The child's exit code, or -1 when it did not end in time (it is then killed).
int waitForChild(pid_t child) {
  int status = 0;
  const bool ended = waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class Fork : public CaptureTest {};

// Frames (each taking the lock) stream in while the host forks again and
// again: whatever held the lock at the fork, the child's query answers.
TEST_F(Fork, TheChildOfACapturingHostIsToldNothingRunsAndExits) {
  startCapturing();
  std::atomic<bool> delivering{true};
  std::thread frameSource([&] {
    while (delivering) fake.deliverFrame(0, smallFrame());
  });

  for (int i = 0; i < 20; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const bool capturing = OVC_IsCapturing();
      const char* error = OVC_GetLastError();
      _exit(!capturing && error ? 0 : 1);
    }
    EXPECT_EQ(waitForChild(child), 0) << "fork " << i;
  }

  delivering = false;
  frameSource.join();
  EXPECT_TRUE(OVC_IsCapturing());  // the parent's capture carries on
  const size_t before = frames.count();
  ASSERT_TRUE(fake.deliverFrame(0, smallFrame()));
  EXPECT_EQ(frames.count(), before + 1);
}

}  // namespace
}  // namespace ovc::test
