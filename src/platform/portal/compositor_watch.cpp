/*
 * Opens a Wayland connection and polls its descriptor with a source on the GLib thread's context.
 * A hang-up, an error or a failed dispatch calls the callback and removes the source. The callback
 * reaches State through a raw pointer, so State must outlive the source.
 */
#include "platform/portal/compositor_watch.h"

#include <glib-unix.h>
#include <wayland-client-core.h>

#include "platform/portal/glib_thread.h"

namespace ovc::platform::portal {

struct CompositorWatch::State {
  wl_display* display = nullptr;
  GSource* source = nullptr;
  std::function<void()> gone;
};

std::unique_ptr<CompositorWatch> CompositorWatch::make(std::function<void()> gone) {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return nullptr;
  auto state = std::make_unique<State>();
  state->display = display;
  state->gone = std::move(gone);
  state->source = g_unix_fd_source_new(wl_display_get_fd(display),
                                       static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  GUnixFDSourceFunc watch = [](int, GIOCondition condition, gpointer data) -> gboolean {
    auto* state = static_cast<State*>(data);
    // Nothing was asked of the compositor: readable means it hung up.
    if (!(condition & (G_IO_HUP | G_IO_ERR)) && wl_display_dispatch(state->display) >= 0) {
      return G_SOURCE_CONTINUE;
    }
    if (state->gone) {
      // Moved to a local first: the call may drop the watch and State with it, so nothing of State
      // is touched afterwards.
      std::function<void()> gone = std::move(state->gone);
      state->gone = nullptr;
      gone();
    }
    return G_SOURCE_REMOVE;
  };
  // GLib's documented way to give an fd source its own callback type.
  g_source_set_callback(state->source, G_SOURCE_FUNC(watch), state.get(), nullptr);
  g_source_attach(state->source, GlibThread::instance()->context());
  return std::unique_ptr<CompositorWatch>(new CompositorWatch(std::move(state)));
}

CompositorWatch::CompositorWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

CompositorWatch::~CompositorWatch() {
  // The source goes before the connection, whose descriptor it polls. If it has already removed
  // itself, destroying it again does nothing, and the unref drops the reference kept since make.
  g_source_destroy(state_->source);
  g_source_unref(state_->source);
  wl_display_disconnect(state_->display);
}

}  // namespace ovc::platform::portal
