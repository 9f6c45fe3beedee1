// A host program that starts and stops as hosts do when they overlap, for
// the tests of the kept grant (gnome_portal_test.cpp): each run is a process
// of one and the same program, so that all share its grant.
//
//   ovc-overlap-host                   one start, until its first frame
//   ovc-overlap-host --restart-after MS  start, stop MS ms later, start again
//   ovc-overlap-host --flood N         N start/stop pairs back to back, then a start
//   ovc-overlap-host --exit-after MS   start, stop MS ms later and exit at once
//
// The last start must deliver a frame within 20 s (nobody need be at the
// dialog: the tests answer it when they want it answered). Exit status 0
// with a frame, 1 without it (at the deadline, or once the start failed:
// the last error is printed), 2 on bad usage.

#include <OrvantaCapture.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Frames {
  std::mutex mutex;
  std::condition_variable arrived;
  bool any = false;
};

Frames frames;

void onFrame(int32_t, int32_t, const uint8_t*, int32_t, void*) {
  std::lock_guard held(frames.mutex);
  frames.any = true;
  frames.arrived.notify_all();
}

void start() { OVC_StartCapture(0, 0, 0, 30, onFrame, nullptr); }

void stop() {
  OVC_StopCapture();
  std::lock_guard held(frames.mutex);
  frames.any = false;  // frames of the stopped start do not count
}

int usage() {
  std::fprintf(stderr,
               "usage: ovc-overlap-host [--restart-after MS | --flood N | --exit-after MS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long restartAfter = -1, flood = 0;
  if (argc == 3 && std::strcmp(argv[1], "--exit-after") == 0) {
    start();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(argv[2])));
    OVC_StopCapture();
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--restart-after") == 0) {
    restartAfter = std::atol(argv[2]);
  } else if (argc == 3 && std::strcmp(argv[1], "--flood") == 0) {
    flood = std::atol(argv[2]);
  } else if (argc != 1) {
    return usage();
  }
  for (long i = 0; i < flood; ++i) {
    start();
    stop();
  }
  if (restartAfter >= 0) {
    start();
    std::this_thread::sleep_for(std::chrono::milliseconds(restartAfter));  // the host's own pace
    stop();
  }
  const auto began = Clock::now();
  start();
  // Until a frame, the deadline, or the start's end without one.
  const auto deadline = began + std::chrono::seconds(20);
  bool got = false;
  while (!got && Clock::now() < deadline && OVC_IsCapturing()) {
    std::unique_lock held(frames.mutex);
    got = frames.arrived.wait_for(held, std::chrono::milliseconds(20), [] { return frames.any; });
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  if (got) {
    std::printf("first frame after %lld ms\n", static_cast<long long>(waited.count()));
  } else {
    const char* error = OVC_GetLastError();
    std::printf("no frame (capturing: %d, last error: %s)\n", OVC_IsCapturing() ? 1 : 0,
                error ? error : "");
    std::free(const_cast<char*>(error));
  }
  OVC_StopCapture();
  std::fflush(stdout);
  return got ? 0 : 1;
}
