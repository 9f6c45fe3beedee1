// From a change on the screen to the frame that shows it: a second X client
// changes a small window's colour, stamps the monotonic clock once the server
// has done it, and the frame callback stamps the clock when the colour shows.
//
//   ovc_latency_bench [SAMPLES]
//
// For fps 30 and 10, each change comes either more than one interval after
// the last frame (the slot is free) or at a random point of the interval (it
// may have to wait for its slot); the figures are milliseconds.

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "OrvantaCapture.h"
#include "private_display.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kProbeX = 400, kProbeY = 300;  // inside the window

struct Watch {
  std::mutex mutex;
  std::condition_variable arrived;
  uint32_t wanted = 0;  // the colour to wait for, 0x00RRGGBB
  Clock::time_point seen{}, lastFrame{};
  uint64_t frames = 0;
};
Watch watch;

void onFrame(int32_t, int32_t, const uint8_t* base, int32_t bytesPerRow, void*) {
  const auto now = Clock::now();
  const uint8_t* p = base + static_cast<size_t>(kProbeY) * bytesPerRow + kProbeX * 4;
  const uint32_t colour = uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
  std::lock_guard lock(watch.mutex);
  watch.lastFrame = now;
  ++watch.frames;
  if (colour == watch.wanted && watch.seen == Clock::time_point{}) {
    watch.seen = now;
    watch.arrived.notify_all();
  }
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::atoi(argv[1]) : 60;
  ovc::paint::PrivateDisplayOptions options;
  ovc::paint::PrivateDisplay display(options);
  setenv("DISPLAY", display.name().c_str(), 1);

  xcb_connection_t* c = xcb_connect(display.name().c_str(), nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  const uint32_t values[] = {0x000000, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 300, 200, 200, 200, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, window);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  std::mt19937 random(1);
  std::printf(
      "| fps | when the change comes | median ms | p95 ms | max ms |\n|---|---|---|---|---|\n");
  for (const int fps : {30, 10}) {
    const auto interval = std::chrono::microseconds(1'000'000 / fps);
    OVC_StartCapture(0, 0, 0, fps, onFrame, nullptr);
    for (const bool slotFree : {true, false}) {
      std::vector<double> ms;
      uint32_t colour = 0x101010;
      for (int i = 0; i < samples + 2; ++i) {
        // Wait for the last frame, then for the moment of the change.
        Clock::time_point last;
        {
          std::unique_lock lock(watch.mutex);
          watch.arrived.wait_for(lock, std::chrono::seconds(2), [] { return watch.frames > 0; });
          last = watch.lastFrame;
        }
        const auto offset = slotFree ? interval + interval / 5
                                     : std::chrono::microseconds(std::uniform_int_distribution<int>(
                                           0, static_cast<int>(interval.count()))(random));
        std::this_thread::sleep_until(std::max(last, Clock::now()) + offset);
        colour = (colour + 0x0a1b2c) & 0xffffff;
        if (!colour) colour = 0x010101;
        {
          std::lock_guard lock(watch.mutex);
          watch.wanted = colour;
          watch.seen = {};
        }
        xcb_change_window_attributes(c, window, XCB_CW_BACK_PIXEL, &colour);
        xcb_clear_area(c, 0, window, 0, 0, 0, 0);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        const auto drawn = Clock::now();  // the server has drawn it
        std::unique_lock lock(watch.mutex);
        if (!watch.arrived.wait_for(lock, std::chrono::seconds(3),
                                    [] { return watch.seen != Clock::time_point{}; })) {
          std::fprintf(stderr, "no frame showed the change\n");
          return 1;
        }
        if (i >= 2)
          ms.push_back(std::chrono::duration<double, std::milli>(watch.seen - drawn).count());
      }
      std::printf("| %d | %s | %.2f | %.2f | %.2f |\n", fps,
                  slotFree ? "more than an interval after the last frame"
                           : "at a random point after the last frame",
                  percentile(ms, 0.5), percentile(ms, 0.95), percentile(ms, 1.0));
    }
    OVC_StopCapture();
    while (OVC_IsCapturing()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(watch.mutex);
    watch.frames = 0;
  }
  xcb_disconnect(c);
  return 0;
}
