// What one grab costs the X server, by its shape: whole rows or a window's
// rectangle, RENDER's composite into a shared pixmap or ShmGetImage, on a
// private 1920 x 1080 Xvfb with ovc-paint's still picture.
//
//   build/bench/ovc_grab_shape_bench [rounds]
//
// Each shape is grabbed 150 times, each grab followed by its round trip as the
// capture does: paced at 30 a second (the server sleeps in between, as under
// a capture) and back to back. The X server's CPU comes from
// /proc/PID/task/*/schedstat; the rounds interleave the shapes, and the table
// gives medians in microseconds per grab.

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/render.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "private_display.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kGrabs = 150;

struct Shape {
  const char* name;
  bool composite;  // RENDER, else ShmGetImage
  int16_t x, y;
  uint16_t width, height;
};

// The video case's window (1280 x 720 in the middle), the xterm case's
// (1000 x 693 at 460,190), each as whole rows and as its own rectangle, and
// the whole screen as FFmpeg grabs it.
constexpr Shape kShapes[] = {
    {"composite, rows of the video (1920x720)", true, 0, 180, 1920, 720},
    {"composite, the video's rectangle (1280x720)", true, 320, 180, 1280, 720},
    {"composite, rows of the xterm (1920x693)", true, 0, 190, 1920, 693},
    {"composite, the xterm's rectangle (1000x693)", true, 460, 190, 1000, 693},
    {"composite, the screen (1920x1080)", true, 0, 0, 1920, 1080},
    {"ShmGetImage, rows of the video (1920x720)", false, 0, 180, 1920, 720},
    {"ShmGetImage, the video's rectangle (1280x720)", false, 320, 180, 1280, 720},
    {"ShmGetImage, the screen (1920x1080, FFmpeg's grab)", false, 0, 0, 1920, 1080},
};

// CPU nanoseconds of every thread of a process.
uint64_t processNanos(pid_t pid) {
  uint64_t total = 0;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream stat(task.path() / "schedstat");
    uint64_t run = 0;
    if (stat >> run) total += run;
  }
  return total;
}

xcb_render_pictformat_t findFormat(const xcb_render_query_pict_formats_reply_t* formats, int depth,
                                   bool alpha) {
  for (auto it = xcb_render_query_pict_formats_formats_iterator(formats); it.rem;
       xcb_render_pictforminfo_next(&it)) {
    const xcb_render_pictforminfo_t& f = *it.data;
    if (f.type == XCB_RENDER_PICT_TYPE_DIRECT && f.depth == depth && f.direct.red_shift == 16 &&
        (!alpha || f.direct.alpha_mask == 0xff)) {
      return f.id;
    }
  }
  return 0;
}

// One client with a shared segment the size of the screen, as the capture has.
class Grabber {
 public:
  explicit Grabber(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(c_)) throw std::runtime_error("cannot connect to " + display);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = screen->root;
    shmId_ = shmget(IPC_PRIVATE, size_t{kWidth} * kHeight * 4, IPC_CREAT | 0600);
    if (shmId_ < 0) throw std::runtime_error("no shared memory");
    segment_ = xcb_generate_id(c_);
    xcb_shm_attach(c_, segment_, static_cast<uint32_t>(shmId_), 0);
    free(xcb_render_query_version_reply(c_, xcb_render_query_version(c_, 0, 11), nullptr));
    auto* formats = xcb_render_query_pict_formats_reply(c_, xcb_render_query_pict_formats(c_),
                                                        nullptr);
    if (!formats) throw std::runtime_error("no RENDER");
    const xcb_pixmap_t pixmap = xcb_generate_id(c_);
    xcb_shm_create_pixmap(c_, pixmap, root_, kWidth, kHeight, 32, segment_, 0);
    target_ = xcb_generate_id(c_);
    xcb_render_create_picture(c_, target_, pixmap, findFormat(formats, 32, true), 0, nullptr);
    source_ = xcb_generate_id(c_);
    const uint32_t includeInferiors = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
    xcb_render_create_picture(c_, source_, root_, findFormat(formats, 24, false),
                              XCB_RENDER_CP_SUBWINDOW_MODE, &includeInferiors);
    free(formats);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    // The server has attached the segment: nobody else may find it.
    shmctl(shmId_, IPC_RMID, nullptr);
  }
  ~Grabber() { xcb_disconnect(c_); }

  void grab(const Shape& s) {
    if (s.composite) {
      free(xcb_request_check(
          c_, xcb_render_composite_checked(c_, XCB_RENDER_PICT_OP_SRC, source_, XCB_NONE, target_,
                                           s.x, s.y, 0, 0, s.x, s.y, s.width, s.height)));
    } else {
      free(xcb_shm_get_image_reply(
          c_,
          xcb_shm_get_image(c_, root_, s.x, s.y, s.width, s.height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                            segment_, static_cast<uint32_t>(s.y) * kWidth * 4),
          nullptr));
    }
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  int shmId_ = -1;
  xcb_shm_seg_t segment_ = 0;
  xcb_render_picture_t source_ = 0;
  xcb_render_picture_t target_ = 0;
};

// The server's microseconds per grab.
double measure(const ovc::paint::PrivateDisplay& display, const Shape& shape, bool paced) {
  Grabber grabber(display.name());
  const uint64_t before = processNanos(display.serverPid());
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < kGrabs; ++i) {
    grabber.grab(shape);
    next += std::chrono::microseconds(33333);
    if (paced) std::this_thread::sleep_until(next);
  }
  return static_cast<double>(processNanos(display.serverPid()) - before) / 1e3 / kGrabs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  ovc::paint::PrivateDisplayOptions options;
  options.width = kWidth;
  options.height = kHeight;
  options.painter = OVC_PAINT_PATH;
  ovc::paint::PrivateDisplay display(options);
  constexpr size_t kCount = std::size(kShapes);
  std::vector<std::vector<double>> paced(kCount), backToBack(kCount);
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < kCount; ++i) {
      const size_t s = (i + static_cast<size_t>(r)) % kCount;  // a rotating order
      paced[s].push_back(measure(display, kShapes[s], true));
      backToBack[s].push_back(measure(display, kShapes[s], false));
    }
  }
  std::printf("| grab | X server µs per grab, 30 a second | back to back |\n|---|---|---|\n");
  for (size_t s = 0; s < kCount; ++s) {
    std::printf("| %s | %.0f | %.0f |\n", kShapes[s].name, median(paced[s]), median(backToBack[s]));
  }
  return 0;
}
