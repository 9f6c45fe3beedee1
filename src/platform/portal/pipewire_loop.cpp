/*
 * Starts one PipeWire thread loop and context on first use, hands out the loop's lock as a scope,
 * and probes for a daemon under that lock.
 */
#include "platform/portal/pipewire_loop.h"

#include <pipewire/pipewire.h>
#include <unistd.h>

#include <cerrno>

#include "platform/portal/portal_error.h"

namespace ovc::platform::portal {

PipeWireLoop* PipeWireLoop::instance() {
  // Never destroyed: a stream may still be winding down while the process exits.
  static PipeWireLoop* instance = []() -> PipeWireLoop* {
    pw_init(nullptr, nullptr);
    pw_thread_loop* loop = pw_thread_loop_new("ovc-pipewire", nullptr);
    if (!loop) return nullptr;
    pw_context* context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
    // The context is made before the thread runs, so no lock is needed yet. On failure it goes
    // before the loop it was built on, and the null stays in the static: later calls do not try
    // again.
    if (!context || pw_thread_loop_start(loop) < 0) {
      if (context) pw_context_destroy(context);
      pw_thread_loop_destroy(loop);
      return nullptr;
    }
    return new PipeWireLoop(loop, context);
  }();
  return instance;
}

OptionalError PipeWireLoop::daemonMissing() {
  if (access("/.flatpak-info", F_OK) == 0) return std::nullopt;
  Lock held(*this);
  // Only a probe: the connection is dropped at once, still under the lock, because the loop's
  // thread shares this context.
  pw_core* core = pw_context_connect(context_, nullptr, 0);
  if (!core) {
    return portalError(
        ErrorCode::pipewireFailed,
        "No PipeWire daemon answers, and the screen cast needs one: " + errnoText(errno));
  }
  pw_core_disconnect(core);
  return std::nullopt;
}

PipeWireLoop::Lock::Lock(PipeWireLoop& loop) : loop_(loop.loop()) { pw_thread_loop_lock(loop_); }
PipeWireLoop::Lock::~Lock() { pw_thread_loop_unlock(loop_); }

}  // namespace ovc::platform::portal
