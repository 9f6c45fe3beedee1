// fork() in a capturing host: the child has none of the library's threads, so
// nothing may wait for them there; what it is told must be true, and no call
// may hang.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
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

// Each function called in the child of a capturing host returns at once; a
// start there ends with its reason, and nothing claims a capture. Exit codes
// say which step failed.
TEST_F(Fork, EachFunctionReturnsAtOnceInTheChildAndAStartSaysWhyItCannotRun) {
  startCapturing();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    OVC_StopCapture();
    if (OVC_IsCapturing()) _exit(2);
    if (!OVC_StartCapture(
            0, 0, 0, 30, [](int32_t, int32_t, const uint8_t*, int32_t, void*) {}, nullptr)) {
      _exit(3);
    }
    if (OVC_IsCapturing()) _exit(4);
    char* error = const_cast<char*>(OVC_GetLastError());
    const bool said = error && std::strstr(error, "No capture in a child of fork()") &&
                      std::strstr(error, "Domain=OrvantaCapture Code=7");
    std::free(error);
    if (!said) _exit(5);
    char listError[256] = "";
    if (OVC_ListDisplays(nullptr, 0, nullptr, listError, sizeof listError) != -1) _exit(6);
    if (!std::strstr(listError, "No capture in a child of fork()")) _exit(7);
    OVC_StopCapture();
    _exit(OVC_IsCapturing() ? 8 : 0);
  }
  EXPECT_EQ(waitForChild(child), 0);
  EXPECT_TRUE(OVC_IsCapturing());  // the parent's capture carries on
}

}  // namespace
}  // namespace ovc::test
