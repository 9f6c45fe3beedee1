#pragma once

// A screen-cast session of the desktop portal (org.freedesktop.portal.ScreenCast),
// once opened (screen_cast_handshake.h): the streams the user chose, the
// PipeWire remote that carries them, and the watch on its end. Every session
// talks on the process's one connection to the session bus (session_bus.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/portal/glib_ptr.h"
#include "platform/runtime/error.h"

namespace ovc::platform::portal {

// One stream the user chose: a PipeWire node and where it lies on the desktop.
struct CastNode {
  uint32_t nodeId = 0;
  std::string id;  // the portal's own name for it, may be empty
  int64_t x = 0, y = 0;
  int64_t width = 0, height = 0;
};

class PortalSession : public std::enable_shared_from_this<PortalSession> {
 public:
  using EndHandler = std::function<void(Error)>;

  // Whether the session bus has a desktop portal that can cast the screen.
  // Synchronous, with a bounded wait; for choosing the service.
  static bool busOffersScreenCast();

  // An empty session, for the handshake to open (screen_cast_handshake.h).
  PortalSession();
  ~PortalSession();
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  // The streams the user chose, as the portal describes them.
  const std::vector<CastNode>& casts() const { return casts_; }

  // A descriptor of the PipeWire remote for the caller to own, or -1.
  int duplicateRemote() const;

  // `handler` is told once, on the GLib thread, when the desktop, the portal
  // or the bus ends the session. Any thread.
  void watchEnd(EndHandler handler);

 private:
  friend class ScreenCastHandshake;  // opens it
  // Tells the session (a weak_ptr at `data`) of its end, from GLib's callbacks.
  static void endFrom(void* data, const char* message) noexcept;
  void ended(Error error);
  void subscribeEnds();

  // The session has no lock: it is made, opened and watched on the GLib
  // thread. What another thread reads is written before the open's answer,
  // which hands the session over, and not changed after it; the destructor
  // runs on whichever thread lets go of the session last.
  GlibPtr<GDBusConnection> connection_;  // the GLib thread's
  std::string sessionPath_;              // the GLib thread's
  std::vector<CastNode> casts_;          // fixed once the session is handed over
  int remote_ = -1;                      // fixed once the session is handed over
  // Set up and torn down on the GLib thread.
  unsigned closedSignal_ = 0;
  unsigned nameWatch_ = 0;
  unsigned long busClosedHandler_ = 0;
  // The end's report: on the GLib thread only.
  EndHandler endHandler_;
  bool ended_ = false;
  OptionalError pendingEnd_;  // an end before anyone watched
  std::function<void(Error)> failOpening_;
};

}  // namespace ovc::platform::portal
