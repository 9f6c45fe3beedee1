// A host whose X server dies at the N-th reply the process waits for: every
// reply of the library's calls goes through the xcb_wait_for_reply and
// xcb_request_check defined here, which kill the server (its own private
// Xvfb) before they pass the call on. Wherever that lands, in the display
// list, the stream's set-up or its frames, the capture must end with the
// lost connection named, and the host must get here to exit normally.
//
//   connection_break_host N local|tcp
//
// Exit status 0 when it did; 1, with what happened instead, when not.

#include <dlfcn.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "OrvantaCapture.h"
#include "frame_recorder.h"
#include "private_display.h"
#include "wait_until.h"

namespace {

std::atomic<int> repliesLeft{0};  // 0: not counting
std::atomic<bool> serverKilled{false};
std::atomic<uint64_t> frames{0};
ovc::paint::PrivateDisplay* server = nullptr;
std::mutex killing;

void countReply() {
  if (repliesLeft.load() <= 0 || repliesLeft.fetch_sub(1) != 1) return;
  std::lock_guard lock(killing);
  server->killServer(SIGKILL);  // returns once it is gone
  serverKilled = true;
}

template <class Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void onFrame(int32_t, int32_t, const uint8_t*, int32_t, void*) { ++frames; }

}  // namespace

extern "C" void* xcb_wait_for_reply(xcb_connection_t* c, unsigned int request,
                                    xcb_generic_error_t** e) {
  static const auto next = real<void* (*)(xcb_connection_t*, unsigned int, xcb_generic_error_t**)>(
      "xcb_wait_for_reply");
  countReply();
  return next(c, request, e);
}

extern "C" xcb_generic_error_t* xcb_request_check(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  static const auto next = real<xcb_generic_error_t* (*)(xcb_connection_t*, xcb_void_cookie_t)>(
      "xcb_request_check");
  countReply();
  return next(c, cookie);
}

int main(int argc, char** argv) {
  using namespace ovc::x11support;
  const int n = argc == 3 ? std::atoi(argv[1]) : 0;
  const bool tcp = argc == 3 && std::strcmp(argv[2], "tcp") == 0;
  if (n <= 0 || (!tcp && std::strcmp(argv[2], "local") != 0)) {
    std::fprintf(stderr, "usage: %s N local|tcp\n", argv[0]);
    return 2;
  }
  ovc::paint::PrivateDisplayOptions options;
  options.width = 640;
  options.height = 480;
  options.listenTcp = tcp;  // over TCP no memory is shared: frames come by GetImage
  ovc::paint::PrivateDisplay display(options);
  server = &display;
  setenv("DISPLAY", (tcp ? display.tcpName() : display.name()).c_str(), 1);

  repliesLeft = n;
  OVC_StartCapture(0, 0, 0, 30, &onFrame, nullptr);
  const bool killed = waitUntil([] { return serverKilled.load(); }, 10s);
  const bool ended = waitUntil([] { return !OVC_IsCapturing(); }, 10s);
  repliesLeft = 0;
  std::lock_guard noKillFromNowOn(killing);
  const std::string error = lastError();
  OVC_StopCapture();

  std::printf("server killed at reply %d (%s): %llu frames, last error: %s\n", n, argv[2],
              static_cast<unsigned long long>(frames.load()), error.c_str());
  if (!killed) {
    std::printf("fewer than %d replies in 10 s\n", n);
    return 1;
  }
  if (!ended) {
    std::printf("still capturing 10 s after the server died\n");
    return 1;
  }
  if (error.find("The connection to the X server was lost") == std::string::npos) {
    std::printf("the error does not name the lost connection\n");
    return 1;
  }
  return 0;
}
