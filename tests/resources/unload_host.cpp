// A host that loads the library at run time, captures a few frames from a
// private X server, stops, and unloads it. The library is linked -z nodelete:
// its code must stay mapped for the threads that are still winding the
// capture down, however early the host lets go. Usage:
//   ovc_unload_host LIBRARY unload-when-idle   dlclose once the stop has ended
//   ovc_unload_host LIBRARY unload-after-stop  dlclose right after the stop, then
//                                              wait for the threads to finish
//   ovc_unload_host LIBRARY exit-after-unload  dlclose right after the stop and
//                                              exit at once
// Exits 0 and prints "PASSED mode" when all went well; any crash or hang on
// the way out, also after main, fails the test that runs it.

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "OrvantaCapture.h"
#include "log_capture.h"
#include "painted_screen.h"
#include "private_display.h"
#include "process_probe.h"
#include "wait_until.h"

namespace {

using namespace ovc::x11support;

using StartFn = bool (*)(int32_t, int32_t, int32_t, int32_t, OVC_FrameCallback, void*);
using StopFn = void (*)();
using IsCapturingFn = bool (*)();
using LastErrorFn = const char* (*)();

const std::string kStopped = "[OrvantaCapture] Previous capture stopped";

LogCapture* capturedLog;  // never destroyed: the library may write its last lines during exit

[[noreturn]] void fail(const std::string& what) {
  std::printf("FAILED %s\n", what.c_str());
  if (capturedLog) std::printf("--- stderr:\n%s", capturedLog->text().c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

std::atomic<int> frames{0};
void onFrame(int32_t, int32_t, const uint8_t*, int32_t, void*) { ++frames; }

// Destroyed by exit(), after main: the server then goes while whatever the
// library still runs may be talking to it.
std::unique_ptr<ovc::paint::PrivateDisplay>& screen() {
  static std::unique_ptr<ovc::paint::PrivateDisplay> display;
  return display;
}

template <class T>
T symbol(void* library, const char* name) {
  void* address = dlsym(library, name);
  if (!address) fail(std::string("no symbol ") + name);
  return reinterpret_cast<T>(address);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LIBRARY unload-when-idle|unload-after-stop|exit-after-unload\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[2];
  if (mode != "unload-when-idle" && mode != "unload-after-stop" && mode != "exit-after-unload")
    return 2;

  screen() = std::make_unique<ovc::paint::PrivateDisplay>(painted(320, 240, {"--animate"}));
  setenv("DISPLAY", screen()->name().c_str(), 1);
  capturedLog = new LogCapture(LogCapture::Replay::whenAsked);
  const Holdings empty = holdings();

  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) fail(std::string("dlopen: ") + dlerror());
  const auto start = symbol<StartFn>(library, "OVC_StartCapture");
  const auto stop = symbol<StopFn>(library, "OVC_StopCapture");
  const auto isCapturing = symbol<IsCapturingFn>(library, "OVC_IsCapturing");
  const auto lastError = symbol<LastErrorFn>(library, "OVC_GetLastError");

  if (!start(0, 0, 0, 30, &onFrame, nullptr)) fail("OVC_StartCapture returned false");
  if (!waitUntil([&] { return frames >= 3 || !isCapturing(); }, kTimeout) || frames < 3) {
    const char* error = lastError();
    fail("no frames: " + std::string(error ? error : ""));
  }
  stop();
  // The capture's own resources are gone once its stop has been logged and
  // its frame segments unmapped; the library's pool threads stay.
  const auto wound = [&] {
    return capturedLog->count(kStopped) == 1 && holdings().shmMappings == empty.shmMappings &&
           holdings().sockets == empty.sockets;
  };

  if (mode == "unload-when-idle") {
    if (!waitUntil([&] { return !isCapturing() && wound(); }, kTimeout))
      fail("the stop did not wind down: " + holdings().describe());
  }
  if (dlclose(library) != 0) fail(std::string("dlclose: ") + dlerror());
  if (mode == "unload-after-stop") {
    void* still = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD);
    if (!still) fail("dlclose unmapped the library while its threads still run");
    dlclose(still);
    // Not through the closed handle: the log and /proc tell when they are done.
    if (!waitUntil(wound, kTimeout))
      fail("the stop did not wind down after the unload: " + holdings().describe());
  }
  std::printf("PASSED %s (%d frames)\n", mode.c_str(), frames.load());
  std::fflush(stdout);
  return 0;
}
