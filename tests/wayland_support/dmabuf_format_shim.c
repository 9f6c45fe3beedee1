// Preloaded into xdg-desktop-portal-wlr 0.7.0 only. That version refuses to
// cast unless wlr-screencopy (v3) names a dmabuf format, which a GPU-less
// wlroots never does; it then falls back to shared-memory buffers anyway. The
// shim hands every screencopy frame one made-up dmabuf format (the size of
// its shm buffer) just before buffer_done, unless the compositor sent one.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

struct wl_proxy;
const char* wl_proxy_get_class(struct wl_proxy* proxy);

// The events of zwlr_screencopy_frame_v1, in protocol order.
struct frame_listener {
  void (*buffer)(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width,
                 uint32_t height, uint32_t stride);
  void (*flags)(void* data, struct wl_proxy* frame, uint32_t flags);
  void (*ready)(void* data, struct wl_proxy* frame, uint32_t sec_hi, uint32_t sec_lo,
                uint32_t nsec);
  void (*failed)(void* data, struct wl_proxy* frame);
  void (*damage)(void* data, struct wl_proxy* frame, uint32_t x, uint32_t y, uint32_t width,
                 uint32_t height);
  void (*linux_dmabuf)(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width,
                       uint32_t height);
  void (*buffer_done)(void* data, struct wl_proxy* frame);
};

enum { kDrmFormatXrgb8888 = 0x34325258 };  // 'XR24'

// The portal dispatches its Wayland events on one thread, and gives every
// frame the same listener: one copy of it and one frame's worth of state do.
static const struct frame_listener* original;
static uint32_t shm_width, shm_height;
static int dmabuf_seen;

static void on_buffer(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width,
                      uint32_t height, uint32_t stride) {
  shm_width = width;
  shm_height = height;
  dmabuf_seen = 0;
  original->buffer(data, frame, format, width, height, stride);
}

static void on_linux_dmabuf(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width,
                            uint32_t height) {
  dmabuf_seen = 1;
  original->linux_dmabuf(data, frame, format, width, height);
}

static void on_buffer_done(void* data, struct wl_proxy* frame) {
  if (!dmabuf_seen && original->linux_dmabuf) {
    original->linux_dmabuf(data, frame, kDrmFormatXrgb8888, shm_width, shm_height);
  }
  original->buffer_done(data, frame);
}

static struct frame_listener wrapped;

int wl_proxy_add_listener(struct wl_proxy* proxy, void (**implementation)(void), void* data) {
  static int (*next)(struct wl_proxy*, void (**)(void), void*);
  if (!next) {
    *(void**)&next = dlsym(RTLD_NEXT, "wl_proxy_add_listener");
  }
  if (strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") == 0) {
    original = (const struct frame_listener*)implementation;
    wrapped = *original;
    wrapped.buffer = on_buffer;
    wrapped.linux_dmabuf = on_linux_dmabuf;
    wrapped.buffer_done = on_buffer_done;
    implementation = (void (**)(void)) & wrapped;
  }
  return next(proxy, implementation, data);
}
