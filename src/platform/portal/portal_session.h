#pragma once

// A screen-cast session of the desktop portal (org.freedesktop.portal.ScreenCast):
// CreateSession, SelectSources (monitors, the cursor embedded when offered,
// the grant kept until the user revokes it: grant_file.h), Start (the user's
// consent, or none with a grant), then the PipeWire remote that carries the
// chosen streams. Every session talks on the process's one connection to the
// session bus (session_bus.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/error.h"

// GLib's own forward declarations, spelled as GLib spells them, so that
// this header needs no GLib include.
// NOLINTBEGIN(modernize-use-using,bugprone-reserved-identifier)
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
// NOLINTEND(modernize-use-using,bugprone-reserved-identifier)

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
  using OpenHandler = std::function<void(std::shared_ptr<PortalSession>, OptionalError)>;
  using EndHandler = std::function<void(Error)>;

  // Exactly one answer, on the service's GLib thread: an open session whose
  // streams the user chose, or why there is none. `start` numbers the host's
  // starts in order (see getShareableContentForStart): one numbered lower than
  // one seen before belongs to a stopped start and is answered so at once; 0
  // is no numbered start and opens a session of its own. While an opening is
  // under way (its start was stopped: starts come one at a time) and the user is being asked, a new
  // one takes over that dialog and its answer; the earlier handler is told that its start was
  // stopped. An opening that has not asked the user yet does not any more.
  static void open(uint64_t start, OpenHandler handler);

  // Whether the session bus has a desktop portal that can cast the screen.
  // Synchronous, with a bounded wait; for choosing the service.
  static bool busOffersScreenCast();

  PortalSession();
  ~PortalSession();
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  const std::vector<CastNode>& castNodes() const { return castNodes_; }

  // A descriptor of the PipeWire remote for the caller to own, or -1.
  int duplicateRemote() const;

  // `handler` is told once, on the GLib thread, when the desktop, the portal
  // or the bus ends the session. Any thread.
  void watchEnd(EndHandler handler);

 private:
  class Opening;
  // The opening under way, if any. On the GLib thread.
  static std::weak_ptr<Opening>& pendingOpening();
  static uint64_t& newestStart();  // the highest `start` seen; on the GLib thread
  static void onSignal(GDBusConnection*, const char*, const char*, const char*, const char*,
                       GVariant*, void*);
  void ended(Error error);
  void subscribeEnds();

  // The session has no lock: it is made, opened and watched on the GLib
  // thread. What another thread reads is written before the open's answer,
  // which hands the session over, and not changed after it; the destructor
  // runs on whichever thread lets go of the session last.
  GDBusConnection* connection_ = nullptr;  // the GLib thread's
  std::string sessionPath_;                // the GLib thread's
  std::vector<CastNode> castNodes_;        // fixed once the session is handed over
  int remote_ = -1;                        // fixed once the session is handed over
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
