#pragma once

// The one PipeWire thread of the process for the portal service: a thread
// loop and a context, on which every screen cast connects its own remote.

#include "platform/runtime/error.h"
#include "platform/runtime/thread_annotations.h"

struct pw_thread_loop;
struct pw_context;

namespace ovc::platform::portal {

// The loop is also what the thread-safety analysis knows as its lock: data
// `GUARDED_BY(PipeWireLoop::instance())` is touched only under a Lock of it
// or in one of PipeWire's events, which PipeWire runs with the lock held.
class CAPABILITY("PipeWire loop lock") PipeWireLoop {
 public:
  // Started on first use, never ended. Null when PipeWire cannot run.
  static PipeWireLoop* instance();

  // Why no PipeWire daemon of the user's can carry a screen cast, or none
  // when one answers: a start without one is failed before the portal is
  // asked, which on GNOME would otherwise bring up its dialog and spend the
  // kept grant. In a Flatpak sandbox the daemon is reached only through the
  // portal: none is looked for there. Any thread; bounded (a local connect).
  OptionalError daemonMissing() EXCLUDES(this);

  pw_thread_loop* loop() const { return loop_; }
  pw_context* context() const { return context_; }

  // Holds the loop's (recursive) lock: PipeWire objects are touched only so.
  class SCOPED_CAPABILITY Lock {
   public:
    explicit Lock(PipeWireLoop& loop) ACQUIRE(loop);
    ~Lock() RELEASE();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pw_thread_loop* loop_;
  };

 private:
  PipeWireLoop(pw_thread_loop* loop, pw_context* context) : loop_(loop), context_(context) {}
  pw_thread_loop* loop_;
  pw_context* context_;
};

}  // namespace ovc::platform::portal
