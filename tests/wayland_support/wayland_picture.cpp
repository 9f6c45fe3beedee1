// ovc-wayland-picture: the test picture (test_picture.h) as a fullscreen
// xdg-shell window of the compositor, drawn into wl_shm buffers. With
// --animate the white square of the picture moves along the middle band;
// with --flood every pixel changes every frame (a flat gray that steps).
// Prints "shown WxH" once the compositor has shown the first frame.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "test_picture.h"
#include "xdg-shell-client-protocol.h"

namespace {

using ovc::paint::kSquareSize;

struct Window;

struct Buffer {
  Window* window = nullptr;
  wl_buffer* buffer = nullptr;
  uint32_t* pixels = nullptr;
  // Set when the buffer is committed and cleared by its release event. In between the compositor
  // may read the pixels, so they must not change.
  bool busy = false;
  int squareX = -1;  // where the square is drawn in this buffer; -1: nowhere
};

struct Window {
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wmBase = nullptr;
  wl_surface* surface = nullptr;
  xdg_surface* xdgSurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  int width = 0;
  int height = 0;
  bool configured = false;
  bool closed = false;
  bool animate = false;  // --animate or --flood: a new frame on every frame callback
  bool flood = false;
  uint8_t gray = 0;
  bool shown = false;
  bool drawPending = false;  // a frame is due, but the compositor holds every buffer
  // Made as they are needed; the compositor hands each back (release) once it
  // has read it, and a frame is drawn into one it gave back.
  static constexpr int kMaxBuffers = 4;
  Buffer buffers[kMaxBuffers];
  int bufferCount = 0;
  // Non-null also means that the mapping step has been done and must not be repeated.
  wl_buffer* placeholder = nullptr;
  std::chrono::steady_clock::time_point start;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "ovc-wayland-picture: %s\n", what);
  std::exit(1);
}

uint32_t pictureXrgb(int x, int y) {
  const ovc::paint::Rgb c = ovc::paint::pictureAt(x, y);
  // Packs the channels as XRGB8888: r 0x12, g 0x34, b 0x56 gives 0xff123456.
  return 0xff000000u | uint32_t{c.r} << 16 | uint32_t{c.g} << 8 | c.b;
}

void fillPicture(const Window& w, uint32_t* pixels, int x0, int x1) {
  for (int y = 0; y < w.height; ++y) {
    for (int x = x0; x < x1; ++x) pixels[size_t(y) * w.width + x] = pictureXrgb(x, y);
  }
}

// Each buffer remembers its own square. With two buffers in turn, the one drawn now may hold the
// square from two frames ago, so the position of the last frame would restore the wrong place.
// Restoring comes first because the old and new squares can overlap.
void drawSquare(const Window& w, Buffer& b, int squareX) {
  const int top = ovc::paint::squareTop(w.height);
  if (b.squareX >= 0) {  // put the picture back where the square was
    for (int y = top; y < top + kSquareSize && y < w.height; ++y)
      for (int x = b.squareX; x < b.squareX + kSquareSize && x < w.width; ++x)
        b.pixels[size_t(y) * w.width + x] = pictureXrgb(x, y);
  }
  for (int y = top; y < top + kSquareSize && y < w.height; ++y)
    for (int x = squareX; x < squareX + kSquareSize && x < w.width; ++x)
      b.pixels[size_t(y) * w.width + x] = 0xffffffffu;
  b.squareX = squareX;
}

void draw(Window& w);

void onBufferRelease(void* data, wl_buffer*) {
  auto& b = *static_cast<Buffer*>(data);
  b.busy = false;
  if (b.window->drawPending) {
    b.window->drawPending = false;
    draw(*b.window);
  }
}
const wl_buffer_listener kBufferListener = {onBufferRelease};

// One more buffer of the pool, holding the whole picture; null when the pool is full.
Buffer* addBuffer(Window& w) {
  if (w.bufferCount == Window::kMaxBuffers) return nullptr;
  const size_t stride = size_t(w.width) * 4;
  const size_t size = stride * w.height;
  int fd = memfd_create("ovc-wayland-picture", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, off_t(size)) != 0) fail("cannot make the shared memory");
  auto* memory = static_cast<uint8_t*>(
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (memory == MAP_FAILED) fail("cannot map the shared memory");
  wl_shm_pool* pool = wl_shm_create_pool(w.shm, fd, int(size));
  Buffer& b = w.buffers[w.bufferCount++];
  b.window = &w;
  b.buffer = wl_shm_pool_create_buffer(pool, 0, w.width, w.height, int(stride),
                                       WL_SHM_FORMAT_XRGB8888);
  b.pixels = reinterpret_cast<uint32_t*>(memory);
  wl_buffer_add_listener(b.buffer, &kBufferListener, &b);
  fillPicture(w, b.pixels, 0, w.width);
  wl_shm_pool_destroy(pool);
  close(fd);
  return &b;
}

Buffer* freeBuffer(Window& w) {
  for (int i = 0; i < w.bufferCount; ++i) {
    if (!w.buffers[i].busy) return &w.buffers[i];
  }
  return addBuffer(w);
}

void onFrameDone(void* data, wl_callback* callback, uint32_t) {
  // A frame callback fires once; draw() requests a new one for each frame.
  wl_callback_destroy(callback);
  auto& w = *static_cast<Window*>(data);
  if (!w.shown) {
    w.shown = true;
    std::printf("shown %dx%d\n", w.width, w.height);
    std::fflush(stdout);
  }
  // Without animation no further frame is requested, and the picture stays as first drawn.
  if (w.animate) draw(w);
}
const wl_callback_listener kFrameListener = {onFrameDone};

// The square's place follows the clock, not the frame count: a frame that
// comes late skips steps instead of slowing the motion down.
int squarePosition(const Window& w) {
  using namespace std::chrono;
  const auto millis = duration_cast<milliseconds>(steady_clock::now() - w.start).count();
  const long steps = long(millis / ovc::paint::kSquareStepMillis);
  // The remainder runs from 0 to width - kSquareSize, so the square stays wholly inside and then
  // jumps back to the left edge. The window must be at least as wide as the square.
  return int((steps * ovc::paint::kSquareStep) % (w.width - kSquareSize + 1));
}

void draw(Window& w) {
  Buffer* free = freeBuffer(w);
  if (free == nullptr) {
    w.drawPending = true;  // drawn when the compositor gives one back
    return;
  }
  const int top = ovc::paint::squareTop(w.height);
  if (w.flood) {
    const uint32_t pixel = 0xff000000u | uint32_t{++w.gray} * 0x010101u;
    std::fill(free->pixels, free->pixels + size_t(w.width) * w.height, pixel);
  } else if (w.animate) {
    drawSquare(w, *free, squarePosition(w));
  }
  wl_surface_attach(w.surface, free->buffer, 0, 0);
  if (!w.shown || !w.animate || w.flood) {
    wl_surface_damage_buffer(w.surface, 0, 0, w.width, w.height);
  } else {  // the square's band holds both its old and its new place
    wl_surface_damage_buffer(w.surface, 0, top, w.width, kSquareSize);
  }
  free->busy = true;
  wl_callback_add_listener(wl_surface_frame(w.surface), &kFrameListener, &w);
  wl_surface_commit(w.surface);
}

// A client that leaves pings unanswered may be treated as unresponsive.
void onWmPing(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener kWmBaseListener = {onWmPing};

// sway sizes a fullscreen window only once it is mapped: until then a
// one-pixel placeholder maps it.
void mapWithPlaceholder(Window& w) {
  int fd = memfd_create("ovc-wayland-placeholder", MFD_CLOEXEC);
  // The file holds one 4-byte pixel, which ftruncate leaves at zero.
  if (fd < 0 || ftruncate(fd, 4) != 0) fail("cannot make the shared memory");
  wl_shm_pool* pool = wl_shm_create_pool(w.shm, fd, 4);
  w.placeholder = wl_shm_pool_create_buffer(pool, 0, 1, 1, 4, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  wl_surface_attach(w.surface, w.placeholder, 0, 0);
  // No frame callback is requested here, so the placeholder never counts as shown.
  wl_surface_commit(w.surface);
}

void onSurfaceConfigure(void* data, xdg_surface* surface, uint32_t serial) {
  auto& w = *static_cast<Window*>(data);
  xdg_surface_ack_configure(surface, serial);
  if (w.configured) return;  // the picture keeps the first real size it got
  if (w.width > 0 && w.height > 0) {
    w.configured = true;
    w.start = std::chrono::steady_clock::now();
    draw(w);
  } else if (w.placeholder == nullptr) {
    mapWithPlaceholder(w);
  }
}
const xdg_surface_listener kSurfaceListener = {onSurfaceConfigure};

// Only records the size; the surface configure that closes the sequence puts it to use.
void onToplevelConfigure(void* data, xdg_toplevel*, int32_t width, int32_t height, wl_array*) {
  auto& w = *static_cast<Window*>(data);
  if (!w.configured) {
    w.width = width;
    w.height = height;
  }
}
void onToplevelClose(void* data, xdg_toplevel*) { static_cast<Window*>(data)->closed = true; }
void onToplevelBounds(void*, xdg_toplevel*, int32_t, int32_t) {}
void onToplevelCapabilities(void*, xdg_toplevel*, wl_array*) {}
// The listener struct needs all its entries, though at the bound xdg_wm_base version 1 the last
// two events are not sent.
const xdg_toplevel_listener kToplevelListener = {onToplevelConfigure, onToplevelClose,
                                                 onToplevelBounds, onToplevelCapabilities};

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto& w = *static_cast<Window*>(data);
  if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
    // Version 4 is what brings wl_surface_damage_buffer, which draw() uses.
    w.compositor = static_cast<wl_compositor*>(
        wl_registry_bind(registry, name, &wl_compositor_interface, 4));
  } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
    w.shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
    w.wmBase = static_cast<xdg_wm_base*>(
        wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
    xdg_wm_base_add_listener(w.wmBase, &kWmBaseListener, &w);
  }
}
void onGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

}  // namespace

int main(int argc, char** argv) {
  Window w;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--animate") == 0) {
      w.animate = true;
    } else if (std::strcmp(argv[i], "--flood") == 0) {
      // A flood needs the frame callbacks too. If both options are given, draw() tests flood
      // first, so it wins in either order.
      w.animate = w.flood = true;
    } else {
      std::fprintf(stderr, "usage: ovc-wayland-picture [--animate | --flood]\n");
      return 2;
    }
  }
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) fail("cannot connect to the compositor (WAYLAND_DISPLAY)");
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &w);
  // Waits until the compositor has announced its globals, so that the check below sees the bound
  // pointers.
  wl_display_roundtrip(display);
  if (!w.compositor || !w.shm || !w.wmBase) fail("the compositor lacks wl_shm or xdg-shell");

  w.surface = wl_compositor_create_surface(w.compositor);
  w.xdgSurface = xdg_wm_base_get_xdg_surface(w.wmBase, w.surface);
  xdg_surface_add_listener(w.xdgSurface, &kSurfaceListener, &w);
  w.toplevel = xdg_surface_get_toplevel(w.xdgSurface);
  xdg_toplevel_add_listener(w.toplevel, &kToplevelListener, &w);
  xdg_toplevel_set_title(w.toplevel, "ovc-wayland-picture");
  xdg_toplevel_set_fullscreen(w.toplevel, nullptr);
  // xdg-shell requires a first commit without a buffer; it prompts the initial configure, and only
  // after that may a buffer be attached.
  wl_surface_commit(w.surface);

  while (!w.closed && wl_display_dispatch(display) != -1) {
  }
  // A window closed by the compositor is a normal end; a lost connection is a failure.
  return w.closed ? 0 : 1;
}
