/*
 * Sets up the process's shared PipeWire thread loop and context on first use, and wraps the loop's
 * lock in a scoped guard.
 */
#include "platform/portal/pipewire_loop.h"

#include <pipewire/pipewire.h>

namespace ovc::platform::portal {

PipeWireLoop* PipeWireLoop::instance() {
  // Never destroyed: a stream may still be winding down while the process exits.
  static PipeWireLoop* instance = []() -> PipeWireLoop* {
    pw_init(nullptr, nullptr);
    pw_thread_loop* loop = pw_thread_loop_new("ovc-pipewire", nullptr);
    // A failure is remembered as well: the static then holds null, and later calls return it
    // without trying again.
    if (!loop) return nullptr;
    pw_context* context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
    if (!context || pw_thread_loop_start(loop) < 0) {
      // The context runs on the loop, so it is destroyed first.
      if (context) pw_context_destroy(context);
      pw_thread_loop_destroy(loop);
      return nullptr;
    }
    return new PipeWireLoop(loop, context);
  }();
  return instance;
}

PipeWireLoop::Lock::Lock(PipeWireLoop& loop) : loop_(loop.loop()) { pw_thread_loop_lock(loop_); }
PipeWireLoop::Lock::~Lock() { pw_thread_loop_unlock(loop_); }

}  // namespace ovc::platform::portal
