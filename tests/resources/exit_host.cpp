// A host that returns from main while its capture runs, without a stop: a
// tool that is done, a script's process that ends. It runs itself as a
// child once for each of 30 delays, each child ending that long after its
// start: at the connect (or the portal's first call), the set-up, the first
// frames. What runs in the library meanwhile must not touch what exit()
// destroys (libXau's buffer for the authority file's name, say). It captures
// a private X server of its own, or with WAYLAND_DISPLAY set and DISPLAY
// unset (as the portal tests run it) the Wayland session's screen. Usage:
//   ovc_exit_host            every delay; exit status 0 when each child ended 0
//   ovc_exit_host --child MS one child
// A child that crashes or that a sanitizer reports on exits otherwise.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "OrvantaCapture.h"
#include "painted_screen.h"
#include "private_display.h"

namespace {

void onFrame(int32_t, int32_t, const uint8_t* pixels, int32_t, void*) {
  volatile uint8_t first = pixels[0];  // the frame is read, as a host reads it
  (void)first;
}

int child(long milliseconds) {
  OVC_StartCapture(0, 0, 0, 60, &onFrame, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  return 0;
}

// Its exit status, or 128 + the signal that ended it.
int runChild(const char* self, long milliseconds) {
  const std::string delay = std::to_string(milliseconds);
  const pid_t pid = fork();
  if (pid == 0) {
    execl(self, self, "--child", delay.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return child(std::atol(argv[2]));
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--child MS]\n", argv[0]);
    return 2;
  }
  std::optional<ovc::paint::PrivateDisplay> screen;
  if (!std::getenv("WAYLAND_DISPLAY") || std::getenv("DISPLAY")) {
    screen.emplace(ovc::x11support::painted(320, 240, {"--animate"}));
    setenv("DISPLAY", screen->name().c_str(), 1);
    // The authority file's name then comes from HOME: the way through
    // libXau's buffer that its exit handler frees.
    unsetenv("XAUTHORITY");
    if (!std::getenv("HOME")) setenv("HOME", "/nonexistent", 1);
  }
  int failed = 0;
  for (long delay = 0; delay <= 200; delay += delay < 20 ? 1 : 20) {
    if (const int status = runChild(argv[0], delay); status != 0) {
      std::printf("FAILED: the child that exited %ld ms after its start ended with %d\n", delay,
                  status);
      ++failed;
    }
  }
  if (failed == 0) std::printf("PASSED\n");
  return failed == 0 ? 0 : 1;
}
