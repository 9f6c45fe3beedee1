// What one frame costs at 1920 x 1080, step by step and from end to end,
// under a private Xvfb with ovc-paint animating on it.
//
//   build/bench/ovc_frame_cost_bench [benchmark options]
//
// The steps talk to the X server directly; the end-to-end runs go through the
// shared library's four functions like any host, for a few seconds each, and
// report frames per second and the CPU time per frame of this process and of
// the X server.

#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OrvantaCapture.h"
#include "private_display.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

std::unique_ptr<ovc::paint::PrivateDisplay> display;

struct X {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;

  X() {
    c = xcb_connect(display->name().c_str(), nullptr);
    if (xcb_connection_has_error(c)) throw std::runtime_error("cannot connect");
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  }
  ~X() { xcb_disconnect(c); }
};

void BM_ShmGetImage(benchmark::State& state) {
  X x;
  const size_t bytes = size_t{kWidth} * kHeight * 4;
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return state.SkipWithError("shmget failed");
  void* memory = shmat(id, nullptr, 0);
  const xcb_shm_seg_t segment = xcb_generate_id(x.c);
  xcb_generic_error_t* error = xcb_request_check(
      x.c, xcb_shm_attach_checked(x.c, segment, static_cast<uint32_t>(id), 0));
  shmctl(id, IPC_RMID, nullptr);  // gone with the last detach
  if (error) {
    free(error);
    shmdt(memory);
    return state.SkipWithError("MIT-SHM attach failed");
  }
  for (auto _ : state) {
    auto* reply = xcb_shm_get_image_reply(
        x.c,
        xcb_shm_get_image(x.c, x.screen->root, 0, 0, kWidth, kHeight, ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0),
        nullptr);
    if (!reply) return state.SkipWithError("ShmGetImage failed");
    free(reply);
    benchmark::DoNotOptimize(static_cast<volatile uint8_t*>(memory)[0]);
  }
  xcb_shm_detach(x.c, segment);
  xcb_flush(x.c);
  shmdt(memory);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The whole frame over the socket, then into a buffer of our own as a
// capturer without shared memory has to.
void BM_GetImage(benchmark::State& state) {
  X x;
  std::vector<uint8_t> frame(size_t{kWidth} * kHeight * 4);
  for (auto _ : state) {
    auto* reply = xcb_get_image_reply(
        x.c,
        xcb_get_image(x.c, XCB_IMAGE_FORMAT_Z_PIXMAP, x.screen->root, 0, 0, kWidth, kHeight, ~0u),
        nullptr);
    if (!reply) return state.SkipWithError("GetImage failed");
    const size_t n = std::min<size_t>(frame.size(), xcb_get_image_data_length(reply));
    std::memcpy(frame.data(), xcb_get_image_data(reply), n);
    free(reply);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

void BM_XFixesCursorImage(benchmark::State& state) {
  X x;
  free(xcb_xfixes_query_version_reply(x.c, xcb_xfixes_query_version(x.c, 4, 0), nullptr));
  for (auto _ : state) {
    auto* reply = xcb_xfixes_get_cursor_image_reply(x.c, xcb_xfixes_get_cursor_image(x.c), nullptr);
    if (!reply) return state.SkipWithError("GetCursorImage failed");
    benchmark::DoNotOptimize(xcb_xfixes_get_cursor_image_cursor_image(reply));
    free(reply);
  }
}

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The CPU time of another process so far, from its scheduler statistics
// (nanoseconds; /proc/PID/stat counts only in clock ticks).
double cpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double nanoseconds = 0;
  in >> nanoseconds;
  return nanoseconds / 1e9;
}

std::atomic<uint64_t> delivered{0};

void countFrame(int32_t, int32_t, const uint8_t* base, int32_t, void*) {
  benchmark::DoNotOptimize(base[0]);
  delivered.fetch_add(1, std::memory_order_relaxed);
}

// Arguments: fps, max width, max height. Each iteration is one capture of a
// few seconds; the first second is not counted (the start and the warm-up).
void BM_EndToEnd(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const int32_t fps = static_cast<int32_t>(state.range(0));
  const int32_t maxWidth = static_cast<int32_t>(state.range(1));
  const int32_t maxHeight = static_cast<int32_t>(state.range(2));
  double frames = 0, seconds = 0, cpu = 0, serverCpu = 0;
  for (auto _ : state) {
    delivered = 0;
    OVC_StartCapture(0, maxWidth, maxHeight, fps, countFrame, nullptr);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!OVC_IsCapturing() || delivered == 0) {
      const char* error = OVC_GetLastError();
      state.SkipWithError(error && *error ? error : "no frames");
      std::free(const_cast<char*>(error));
      return;
    }
    const uint64_t firstCount = delivered;
    const double firstCpu = processCpuSeconds(), firstServer = cpuSecondsOf(display->serverPid());
    const auto begin = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(4));  // the measured span
    const uint64_t lastCount = delivered;
    const double lastCpu = processCpuSeconds(), lastServer = cpuSecondsOf(display->serverPid());
    const double span = std::chrono::duration<double>(Clock::now() - begin).count();
    OVC_StopCapture();
    state.SetIterationTime(span);
    frames += static_cast<double>(lastCount - firstCount);
    seconds += span;
    cpu += lastCpu - firstCpu;
    serverCpu += lastServer - firstServer;
  }
  if (frames == 0) return state.SkipWithError("no frames in the measured span");
  state.counters["frames_per_s"] = frames / seconds;
  state.counters["cpu_ms_per_frame"] = 1e3 * cpu / frames;
  state.counters["xserver_cpu_ms_per_frame"] = 1e3 * serverCpu / frames;
  state.counters["cpu_percent"] = 100 * cpu / seconds;
}

// The work of a grab is done mostly by the X server: wall time, not ours.
BENCHMARK(BM_ShmGetImage)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetImage)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XFixesCursorImage)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EndToEnd)
    ->ArgNames({"fps", "max_w", "max_h"})
    ->Args({30, 0, 0})
    ->Args({30, 1280, 720})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    ovc::paint::PrivateDisplayOptions options;
    options.width = kWidth;
    options.height = kHeight;
    options.painter = OVC_PAINT_PATH;
    options.painterArgs = {"--animate"};
    display = std::make_unique<ovc::paint::PrivateDisplay>(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ovc_frame_cost_bench: %s\n", e.what());
    return 1;
  }
  // The library connects through DISPLAY, like any X client.
  setenv("DISPLAY", display->name().c_str(), 1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  OVC_StopCapture();
  display.reset();
  return 0;
}
