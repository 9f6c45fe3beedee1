// ovc-paint: covers the whole X screen with the test picture (test_picture.h)
// and keeps it there until SIGTERM or SIGINT.
//
//   ovc-paint [--animate | --band | --scroll | --video] [--warp X Y]
//
// Prints "ready" on stdout once the picture is on the screen. --animate keeps
// a white square moving across the middle of the screen, one step about every
// 33 ms, so that a capturer always has something new to deliver. For the
// benchmarks: --band moves a white band of 32 full rows down the screen every
// 16 ms; --scroll shifts the whole picture one pixel to the right every 16 ms,
// so that every pixel changes; --video does the same to a 1280x720 part in the
// middle of the screen, three pixels every 33 ms, as a video playing in a window
// would. --warp moves the pointer to (X, Y) before "ready".

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "test_picture.h"

namespace {

enum class Motion { none, square, band, scroll, video };

struct Options {
  Motion motion = Motion::none;
  std::optional<std::pair<int, int>> warp;
};

[[noreturn]] void usage(const char* problem) {
  if (problem) std::fprintf(stderr, "ovc-paint: %s\n", problem);
  std::fprintf(problem ? stderr : stdout,
               "Usage: ovc-paint [--animate | --band | --scroll | --video] [--warp X Y]\n");
  std::exit(problem ? 2 : 0);
}

bool parseInt(const char* text, int& value) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno || end == text || *end || v < INT16_MIN || v > INT16_MAX) return false;
  value = static_cast<int>(v);
  return true;
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--animate" || arg == "--band" || arg == "--scroll" || arg == "--video") {
      if (options.motion != Motion::none)
        usage("--animate, --band, --scroll and --video exclude each other");
      options.motion = arg == "--animate"  ? Motion::square
                       : arg == "--band"   ? Motion::band
                       : arg == "--scroll" ? Motion::scroll
                                           : Motion::video;
    } else if (arg == "--warp") {
      int x = 0, y = 0;
      if (i + 2 >= argc || !parseInt(argv[i + 1], x) || !parseInt(argv[i + 2], y))
        usage("--warp needs two pixel coordinates");
      options.warp.emplace(x, y);
      i += 2;
    } else if (arg == "--help" || arg == "-h") {
      usage(nullptr);
    } else {
      usage(("unknown option " + arg).c_str());
    }
  }
  return options;
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "ovc-paint: %s\n", message.c_str());
  std::exit(1);
}

// Where a channel of 8 bits sits in a pixel value of the visual.
int shiftOf(uint32_t mask) {
  int shift = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  if (mask != 0xff) die("the root visual does not have 8 bits per colour channel");
  return shift;
}

struct PixelLayout {
  int redShift, greenShift, blueShift;
  bool swapBytes;  // the server wants the other byte order than ours
};

PixelLayout pixelLayout(xcb_connection_t* c, const xcb_screen_t* screen) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  bool has32 = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
    if (it.data->depth == screen->root_depth) has32 = it.data->bits_per_pixel == 32;
  if (!has32) die("the screen's depth is not stored as 32 bits per pixel");

  const xcb_visualtype_t* visual = nullptr;
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem && !visual; xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
      if (v.data->visual_id == screen->root_visual) visual = v.data;
  if (!visual || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR)
    die("the root visual is not TrueColor");

  const uint16_t probe = 1;
  const bool weAreLsbFirst = *reinterpret_cast<const uint8_t*>(&probe) == 1;
  const bool serverLsbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  return PixelLayout{shiftOf(visual->red_mask), shiftOf(visual->green_mask),
                     shiftOf(visual->blue_mask), weAreLsbFirst != serverLsbFirst};
}

// Fills `pixmap` with the picture in strips that fit one request each.
void paintPicture(xcb_connection_t* c, xcb_pixmap_t pixmap, xcb_gcontext_t gc, int width,
                  int height, uint8_t depth, const PixelLayout& layout) {
  // The request length is in 4-byte units; leave room for the header.
  const uint64_t maxBytes =
      std::min<uint64_t>(uint64_t{xcb_get_maximum_request_length(c)} * 4, 4u << 20) - 64;
  const int rowsPerStrip = std::max(1, static_cast<int>(maxBytes / (uint64_t(width) * 4)));
  std::vector<uint32_t> strip(static_cast<size_t>(width) * rowsPerStrip);
  for (int y0 = 0; y0 < height; y0 += rowsPerStrip) {
    const int rows = std::min(rowsPerStrip, height - y0);
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < width; ++x) {
        const ovc::paint::Rgb rgb = ovc::paint::pictureAt(x, y0 + y);
        uint32_t value = uint32_t{rgb.r} << layout.redShift | uint32_t{rgb.g} << layout.greenShift |
                         uint32_t{rgb.b} << layout.blueShift;
        if (layout.swapBytes) value = __builtin_bswap32(value);
        strip[static_cast<size_t>(y) * width + x] = value;
      }
    }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<uint16_t>(width),
                  static_cast<uint16_t>(rows), 0, static_cast<int16_t>(y0), 0, depth,
                  static_cast<uint32_t>(rows) * width * 4,
                  reinterpret_cast<const uint8_t*>(strip.data()));
  }
}

// What moves over the picture: a white block (the square, or the band) that
// steps along and wraps round, or the picture scrolling in the whole screen or
// in the video's part of it.
class Animation {
 public:
  Animation(Motion motion, xcb_connection_t* c, xcb_window_t window, xcb_pixmap_t picture,
            int screenWidth, int screenHeight, uint32_t white)
      : motion_(motion),
        c_(c),
        window_(window),
        picture_(picture),
        gc_(xcb_generate_id(c)),
        screenWidth_(std::max(1, screenWidth)),
        screenHeight_(std::max(1, screenHeight)) {
    const uint32_t values[] = {white};
    xcb_create_gc(c_, gc_, window_, XCB_GC_FOREGROUND, values);
    if (motion_ == Motion::square) {
      block_ = {0, static_cast<int16_t>(ovc::paint::squareTop(screenHeight)),
                ovc::paint::kSquareSize, ovc::paint::kSquareSize};
    } else if (motion_ == Motion::band) {
      block_ = {0, 0, static_cast<uint16_t>(screenWidth_), kBandRows};
    } else if (motion_ == Motion::scroll) {
      block_ = {0, 0, static_cast<uint16_t>(screenWidth_), static_cast<uint16_t>(screenHeight_)};
    } else if (motion_ == Motion::video) {
      const int w = std::min(screenWidth_, kVideoWidth), h = std::min(screenHeight_, kVideoHeight);
      block_ = {static_cast<int16_t>((screenWidth_ - w) / 2),
                static_cast<int16_t>((screenHeight_ - h) / 2), static_cast<uint16_t>(w),
                static_cast<uint16_t>(h)};
    }
  }

  int stepMillis() const {
    return motion_ == Motion::square  ? ovc::paint::kSquareStepMillis
           : motion_ == Motion::video ? kVideoStepMillis
                                      : kFastStepMillis;
  }

  void draw() {
    if (scrolls()) {
      // The block's part of the picture shifted right by offset_, its right end
      // coming in on the left.
      const int16_t x = block_.x, y = block_.y;
      const int16_t w = static_cast<int16_t>(block_.width), h = static_cast<int16_t>(block_.height);
      const int16_t shift = static_cast<int16_t>(offset_);
      xcb_copy_area(c_, picture_, window_, gc_, x, y, static_cast<int16_t>(x + shift), y, w - shift,
                    h);
      if (shift > 0)
        xcb_copy_area(c_, picture_, window_, gc_, static_cast<int16_t>(x + w - shift), y, x, y,
                      shift, h);
    } else {
      xcb_poly_fill_rectangle(c_, window_, gc_, 1, &block_);
    }
  }

  void step() {
    if (scrolls()) {
      offset_ = (offset_ + (motion_ == Motion::video ? kVideoStep : 1)) % block_.width;
    } else {
      // The window's background is the picture: clearing puts it back.
      xcb_clear_area(c_, 0, window_, block_.x, block_.y, block_.width, block_.height);
      if (motion_ == Motion::square)
        block_.x = static_cast<int16_t>((block_.x + ovc::paint::kSquareStep) % screenWidth_);
      else
        block_.y = static_cast<int16_t>((block_.y + kBandStep) % screenHeight_);
    }
    draw();
  }

 private:
  static constexpr uint16_t kBandRows = 32;
  static constexpr int kBandStep = 8;  // rows per step
  static constexpr int kFastStepMillis = 16;
  static constexpr int kVideoWidth = 1280;
  static constexpr int kVideoHeight = 720;
  static constexpr int kVideoStep = 3;  // pixels per frame
  static constexpr int kVideoStepMillis = 33;

  bool scrolls() const { return motion_ == Motion::scroll || motion_ == Motion::video; }

  Motion motion_;
  xcb_connection_t* c_;
  xcb_window_t window_;
  xcb_pixmap_t picture_;
  xcb_gcontext_t gc_;
  int screenWidth_;
  int screenHeight_;
  xcb_rectangle_t block_{};
  int offset_ = 0;
};

volatile std::sig_atomic_t stopRequested = 0;
void onStopSignal(int) { stopRequested = 1; }

timespec now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

int64_t millisUntil(const timespec& deadline) {
  const timespec t = now();
  return (deadline.tv_sec - t.tv_sec) * 1000 + (deadline.tv_nsec - t.tv_nsec) / 1000000;
}

void addMillis(timespec& t, int ms) {
  t.tv_nsec += int64_t{ms} * 1000000;
  t.tv_sec += t.tv_nsec / 1000000000;
  t.tv_nsec %= 1000000000;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);

  // SIGTERM and SIGINT stay blocked except inside ppoll, so none slips in
  // between a look at the flag and the wait.
  sigset_t stopSignals, waitMask;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
  sigdelset(&waitMask, SIGTERM);
  sigdelset(&waitMask, SIGINT);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(c)) {
    const char* display = std::getenv("DISPLAY");
    die(std::string("cannot connect to the X server (DISPLAY=") + (display ? display : "") + ")");
  }
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && roots.rem; ++i) xcb_screen_next(&roots);
  if (!roots.rem) die("the display has no such screen");
  const xcb_screen_t* screen = roots.data;
  const int width = screen->width_in_pixels;
  const int height = screen->height_in_pixels;
  const PixelLayout layout = pixelLayout(c, screen);

  const xcb_pixmap_t picture = xcb_generate_id(c);
  xcb_create_pixmap(c, screen->root_depth, picture, screen->root, static_cast<uint16_t>(width),
                    static_cast<uint16_t>(height));
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, picture, 0, nullptr);
  paintPicture(c, picture, gc, width, height, screen->root_depth, layout);

  // The picture as the window's background: the server itself repaints every
  // exposed part, also before it tells us about it.
  const xcb_window_t window = xcb_generate_id(c);
  const uint32_t values[] = {picture, 1, XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(c, screen->root_depth, window, screen->root, 0, 0, static_cast<uint16_t>(width),
                    static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual,
                    XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(c, window);

  std::optional<Animation> animation;
  if (options.motion != Motion::none) {
    const uint32_t white = (0xffu << layout.redShift) | (0xffu << layout.greenShift) |
                           (0xffu << layout.blueShift);
    animation.emplace(options.motion, c, window, picture, width, height, white);
    animation->draw();
  }
  if (options.warp)
    xcb_warp_pointer(c, XCB_NONE, screen->root, 0, 0, 0, 0,
                     static_cast<int16_t>(options.warp->first),
                     static_cast<int16_t>(options.warp->second));

  // A round trip: once it is back, the server has drawn everything above.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (xcb_connection_has_error(c)) die("lost the X server while drawing");
  std::printf("ready\n");
  std::fflush(stdout);

  pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
  const int stepMillis = animation ? animation->stepMillis() : 0;
  timespec nextStep = now();
  addMillis(nextStep, stepMillis);
  while (!stopRequested) {
    timespec timeout{};
    const timespec* wait = nullptr;  // nothing moving: until an event or a signal
    if (animation) {
      const int64_t ms = std::max<int64_t>(0, millisUntil(nextStep));
      timeout.tv_sec = ms / 1000;
      timeout.tv_nsec = (ms % 1000) * 1000000;
      wait = &timeout;
    }
    if (ppoll(&fd, 1, wait, &waitMask) < 0 && errno != EINTR) die("poll failed");

    bool exposed = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      exposed |= (event->response_type & 0x7f) == XCB_EXPOSE;
      free(event);
    }
    if (xcb_connection_has_error(c)) die("the X server went away");

    if (animation) {
      if (millisUntil(nextStep) <= 0) {
        animation->step();
        addMillis(nextStep, stepMillis);
        // Far behind (stopped, or a slow server): carry on from now, no burst.
        if (millisUntil(nextStep) < -stepMillis) {
          nextStep = now();
          addMillis(nextStep, stepMillis);
        }
      } else if (exposed) {
        animation->draw();
      }
    }
    xcb_flush(c);
  }
  xcb_disconnect(c);
  return 0;
}
