#pragma once

// The one thread of the process that talks D-Bus for the portal service: a
// GLib main context of its own, so that the host's main loop (if any) is never
// touched. Every GLib object of the service lives on this thread.

#include <functional>

// GLib's own forward declarations, spelled as GLib spells them, so that
// this header needs no GLib include.
// NOLINTBEGIN(modernize-use-using,bugprone-reserved-identifier)
typedef struct _GMainContext GMainContext;
// NOLINTEND(modernize-use-using,bugprone-reserved-identifier)

namespace ovc::platform::portal {

class GlibThread {
 public:
  // Started on first use, never ended. Null when no thread could be started.
  static GlibThread* instance();

  // Runs `work` on the thread, later, never inline.
  void post(std::function<void()> work);
  // Runs `work` on the thread after `milliseconds`.
  void postDelayed(unsigned milliseconds, std::function<void()> work);

  bool isCurrent() const;
  GMainContext* context() const { return context_; }

 private:
  GlibThread();
  GMainContext* const context_;  // made before the thread starts, never changed
};

}  // namespace ovc::platform::portal
