#include "platform/portal/screen_cast_handshake.h"

#include <gio/gio.h>

#include <chrono>
#include <deque>
#include <exception>
#include <string>
#include <utility>

#include "platform/portal/glib_ptr.h"
#include "platform/portal/glib_thread.h"
#include "platform/portal/grant_file.h"
#include "platform/portal/grant_turn.h"
#include "platform/portal/pipewire_loop.h"
#include "platform/portal/portal_error.h"
#include "platform/portal/portal_replies.h"
#include "platform/portal/portal_request.h"
#include "platform/portal/session_bus.h"

namespace ovc::platform::portal {
namespace {

constexpr uint32_t kSourceMonitor = 1;
constexpr uint32_t kCursorEmbedded = 2;
// Until the user revokes it: the token is kept in a file of the user's (grant_file.h).
constexpr uint32_t kPersistUntilRevoked = 2;
// The first ScreenCast version that knows restore tokens and persist_mode.
constexpr uint32_t kRestoreVersion = 4;
// A backend that is being started again (after a crash, say) fails the
// session's creation until it is up: asked again for this long.
constexpr auto kBackendRestartWait = std::chrono::seconds(2);
constexpr unsigned kBackendRetryEveryMs = 100;

// What a start that was stopped before the desktop answered it is told. The
// core drops it: the start is no longer current.
Error stoppedError() {
  return portalError(ErrorCode::portalFailed, "The start was stopped before the desktop answered");
}

}  // namespace

// The steps of one opening, one after the other on the GLib thread, which
// alone touches it (so it has no lock). It holds the session until the
// answer is given.
class ScreenCastHandshake : public std::enable_shared_from_this<ScreenCastHandshake> {
 public:
  explicit ScreenCastHandshake(OpenHandler handler)
      : session_(std::make_shared<PortalSession>()), handler_(std::move(handler)) {}

  // Admits it among the openings under way, or queues it behind them.
  static void admit(std::shared_ptr<ScreenCastHandshake> handshake);
  // The opening of the newest numbered start, while it has not answered.
  static std::weak_ptr<ScreenCastHandshake>& pending();
  static uint64_t& newestStart();

  // The answer goes to `handler` from now on; the one before is told that
  // its start was stopped.
  void takeOver(OpenHandler handler);
  bool answered() const { return !handler_; }

 private:
  void begin();
  void connected(GlibPtr<GDBusConnection> connection);
  void probed(GVariant* properties);
  void createSession();
  void selectSources();
  void start();
  void openRemote();
  // Runs a step that GLib's loop called directly; a failure in it ends the
  // opening with an error rather than never.
  template <class Step>
  void attempt(Step step) noexcept;
  void finish(OptionalError error) noexcept;
  // Lets go of the grant's turn. A token sent but not replaced was spent:
  // the portal holds it no longer, so neither does the file.
  void endTurn();

  std::shared_ptr<PortalSession> session_;
  OpenHandler handler_;
  std::shared_ptr<PortalRequest> request_;  // the request under way
  GrantTurn turn_;                          // held from reading the grant to keeping the next
  uint32_t version_ = 0;
  uint32_t cursorModes_ = 0;
  bool sentToken_ = false;   // SelectSources carries the kept grant
  bool spentToken_ = false;  // ... and the portal took it
  bool admitted_ = false;
  std::chrono::steady_clock::time_point backendDeadline_;
};

namespace {

// On the GLib thread.
struct Admission {
  unsigned running = 0;
  std::deque<std::shared_ptr<ScreenCastHandshake>> waiting;
};

Admission& admission() {
  static auto* all = new Admission;
  return *all;
}

}  // namespace

std::weak_ptr<ScreenCastHandshake>& ScreenCastHandshake::pending() {
  static auto* handshake = new std::weak_ptr<ScreenCastHandshake>;
  return *handshake;
}

uint64_t& ScreenCastHandshake::newestStart() {
  static uint64_t start = 0;
  return start;
}

void ScreenCastHandshake::admit(std::shared_ptr<ScreenCastHandshake> handshake) {
  Admission& all = admission();
  if (all.running == kMaxOpenings) {
    all.waiting.push_back(std::move(handshake));
    return;
  }
  ++all.running;
  handshake->admitted_ = true;
  handshake->attempt([&] { handshake->begin(); });
}

void ScreenCastHandshake::takeOver(OpenHandler handler) {
  OpenHandler stopped = std::exchange(handler_, std::move(handler));
  stopped(nullptr, stoppedError());
}

template <class Step>
void ScreenCastHandshake::attempt(Step step) noexcept {
  std::string failure;
  try {
    step();
    return;
  } catch (const std::exception& e) {
    failure = textOrOutOfMemory([&] { return std::string(": ") + e.what(); });
  } catch (...) {
  }
  finish(portalError(ErrorCode::portalFailed, textOrOutOfMemory([&] {
                       return "Talking to the desktop portal failed" + failure;
                     })));
}

void ScreenCastHandshake::begin() {
  backendDeadline_ = std::chrono::steady_clock::now() + kBackendRestartWait;
  withSessionBus([self = shared_from_this()](Expected<GlibPtr<GDBusConnection>> connection) {
    if (!connection) return self->finish(std::move(connection.error()));
    self->connected(std::move(*connection));
  });
}

void ScreenCastHandshake::connected(GlibPtr<GDBusConnection> connection) {
  session_->connection_ = std::move(connection);
  // The portal vanishing or the bus closing fails the opening too.
  session_->failOpening_ = [self = shared_from_this()](Error error) {
    self->finish(std::move(error));
  };
  callPortal(session_->connection_.get(), "org.freedesktop.DBus.Properties", "GetAll",
             g_variant_new("(s)", kScreenCast), "(a{sv})", "Asking the ScreenCast portal",
             [self = shared_from_this()](Expected<MethodReply> reply) {
               if (self->answered()) return;
               if (!reply) return self->finish(std::move(reply.error()));
               const GlibPtr<GVariant> properties(g_variant_get_child_value(reply->value.get(), 0));
               self->probed(properties.get());
             });
}

void ScreenCastHandshake::probed(GVariant* properties) {
  uint32_t sourceTypes = 0;
  if (!g_variant_lookup(properties, "version", "u", &version_)) {
    return finish(portalError(ErrorCode::noPortal,
                              "The desktop portal offers no screen casting "
                              "(org.freedesktop.portal.ScreenCast has no version)"));
  }
  // Watched from here on, once the portal is known to run (it may have been
  // started by this very call).
  session_->subscribeEnds();
  g_variant_lookup(properties, "AvailableSourceTypes", "u", &sourceTypes);
  g_variant_lookup(properties, "AvailableCursorModes", "u", &cursorModes_);
  if (!(sourceTypes & kSourceMonitor)) {
    return finish(
        portalError(ErrorCode::noPortal, "The desktop portal's ScreenCast cannot share monitors "
                                         "(AvailableSourceTypes " +
                                             std::to_string(sourceTypes) + ")"));
  }
  if (version_ < kRestoreVersion) return createSession();  // no grants to share
  // The session is made only once the grant is ours: an opening that waits
  // for another run's dialog holds nothing of the portal's meanwhile.
  GrantTurn::await([self = shared_from_this()](GrantTurn turn) {
    if (self->answered()) return;  // ended meanwhile (the portal left, say)
    self->turn_ = std::move(turn);
    self->attempt([&] { self->createSession(); });
  });
}

void ScreenCastHandshake::createSession() {
  const std::string token = requestToken();
  request_ = PortalRequest::send(
      session_->connection_.get(), "CreateSession", "create the screen-cast session", token,
      g_variant_new("(@a{sv})",
                    options({{"handle_token", g_variant_new_string(token.c_str())},
                             {"session_handle_token", g_variant_new_string(token.c_str())}})),
      [self = shared_from_this()](Expected<Response> response) {
        if (!response) return self->finish(std::move(response.error()));
        if (response->code == 2 && std::chrono::steady_clock::now() < self->backendDeadline_) {
          // The portal has no backend to ask yet; it starts one on demand.
          GlibThread::instance()->postDelayed(kBackendRetryEveryMs, [self] {
            if (!self->answered()) self->attempt([&] { self->createSession(); });
          });
          return;
        }
        if (response->code != 0) {
          return self->finish(responseError(self->request_->step(), *response));
        }
        self->session_->sessionPath_ = lookupString(response->results.get(), "session_handle");
        if (self->session_->sessionPath_.empty()) {
          return self->finish(
              portalError(ErrorCode::portalFailed, "The portal made a session without a handle"));
        }
        self->session_->subscribeEnds();
        self->selectSources();
      });
}

void ScreenCastHandshake::selectSources() {
  const std::string grant = version_ >= kRestoreVersion ? loadGrant() : std::string();
  sentToken_ = !grant.empty();
  // A process on its way out must not spend a token it could not get back.
  if (sentToken_ && !turn_.sendToken()) return finish(stoppedError());
  const std::string token = requestToken();
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&builder, "{sv}", "types", g_variant_new_uint32(kSourceMonitor));
  g_variant_builder_add(&builder, "{sv}", "multiple", g_variant_new_boolean(FALSE));
  if (cursorModes_ & kCursorEmbedded) {
    g_variant_builder_add(&builder, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorEmbedded));
  }
  if (version_ >= kRestoreVersion) {
    g_variant_builder_add(&builder, "{sv}", "persist_mode",
                          g_variant_new_uint32(kPersistUntilRevoked));
    if (sentToken_) {
      g_variant_builder_add(&builder, "{sv}", "restore_token", g_variant_new_string(grant.c_str()));
    }
  }
  request_ = PortalRequest::send(
      session_->connection_.get(), "SelectSources", "select the screen to share", token,
      g_variant_new("(oa{sv})", session_->sessionPath_.c_str(), &builder),
      [self = shared_from_this()](Expected<Response> response) {
        if (!response && self->sentToken_) {
          // A grant this portal does not take (another desktop's, or one
          // it forgot) is no reason to fail: ask again without it.
          self->sentToken_ = false;
          keepGrant({});
          return self->selectSources();
        }
        if (!response) return self->finish(std::move(response.error()));
        // The portal deletes a token it is handed, whatever it answers.
        self->spentToken_ = self->sentToken_;
        if (response->code != 0) {
          return self->finish(responseError(self->request_->step(), *response));
        }
        self->start();
      });
}

void ScreenCastHandshake::start() {
  const std::string token = requestToken();
  request_ = PortalRequest::send(
      session_->connection_.get(), "Start", "start the screen cast", token,
      g_variant_new("(os@a{sv})", session_->sessionPath_.c_str(), "",
                    options({{"handle_token", g_variant_new_string(token.c_str())}})),
      [self = shared_from_this()](Expected<Response> response) {
        if (!response) return self->finish(std::move(response.error()));
        if (response->code != 0) {
          return self->finish(responseError(self->request_->step(), *response));
        }
        if (self->version_ >= kRestoreVersion) {
          // The token that replaces the one spent; none comes when the user
          // did not want the choice remembered, and then none is kept.
          keepGrant(lookupString(response->results.get(), "restore_token"));
          self->spentToken_ = false;
          self->endTurn();
        }
        self->session_->casts_ = parseStreams(response->results.get());
        self->openRemote();
      });
}

void ScreenCastHandshake::openRemote() {
  callPortal(session_->connection_.get(), kScreenCast, "OpenPipeWireRemote",
             g_variant_new("(o@a{sv})", session_->sessionPath_.c_str(), options({})), "(h)",
             "Opening the screen cast's PipeWire remote",
             [self = shared_from_this()](Expected<MethodReply> reply) {
               if (self->answered()) return;
               if (!reply) return self->finish(std::move(reply.error()));
               Expected<int> fd = remoteDescriptor(reply->value.get(), reply->fds.get());
               if (!fd) {
                 return self->finish(
                     portalError(ErrorCode::portalFailed,
                                 "The portal gave no PipeWire remote: " + fd.error().message));
               }
               self->session_->remote_ = *fd;
               self->finish(std::nullopt);
             });
}

void ScreenCastHandshake::endTurn() {
  if (!turn_) return;
  if (spentToken_) keepGrant({});
  spentToken_ = false;
  turn_.release();
}

void ScreenCastHandshake::finish(OptionalError error) noexcept {
  if (answered()) return;
  OpenHandler handler = std::move(handler_);
  handler_ = nullptr;
  request_.reset();  // an answer that comes later is dropped
  try {
    endTurn();
  } catch (...) {  // the file stays as it was; the turn goes all the same
    turn_ = GrantTurn();
  }
  if (pending().lock().get() == this) pending().reset();
  if (admitted_) {
    admitted_ = false;
    Admission& all = admission();
    --all.running;
    if (!all.waiting.empty()) {
      std::shared_ptr<ScreenCastHandshake> next = std::move(all.waiting.front());
      all.waiting.pop_front();
      // Later, never inside this one's step.
      GlibThread::instance()->post([next] { admit(next); });
    }
  }
  std::shared_ptr<PortalSession> session = std::move(session_);
  session->failOpening_ = nullptr;  // drops the cycle through this object
  if (error) session.reset();       // closes whatever of the session was made
  try {
    handler(std::move(session), std::move(error));
  } catch (...) {  // the start's own failure; the opening is over either way
  }
}

void openScreenCast(uint64_t start, OpenHandler handler) {
  GlibThread* thread = GlibThread::instance();
  if (!thread) {
    handler(nullptr, portalError(ErrorCode::portalFailed, "No thread to talk to the portal on"));
    return;
  }
  thread->post([start, handler = std::move(handler)]() mutable {
    if (start != 0) {
      if (start < ScreenCastHandshake::newestStart()) return handler(nullptr, stoppedError());
      ScreenCastHandshake::newestStart() = start;
      // The opening under way belongs to a start that was stopped. It goes
      // on for the new one: its token is spent only by the session that gets
      // the replacement, and a dialog that is up is never closed (closing it
      // crashes xdg-desktop-portal-gnome 43, Request.Close and Session.Close
      // alike).
      if (std::shared_ptr<ScreenCastHandshake> under = ScreenCastHandshake::pending().lock()) {
        return under->takeOver(std::move(handler));
      }
    }
    // Once per opening, never per start: a host's burst of starts made a
    // burst of connections to the PipeWire daemon, and mutter 43 closed the
    // cast it was starting meanwhile (its PipeWire connection dropped).
    if (PipeWireLoop* pipewire = PipeWireLoop::instance()) {
      if (OptionalError missing = pipewire->daemonMissing()) {
        return handler(nullptr, std::move(missing));
      }
    }
    auto handshake = std::make_shared<ScreenCastHandshake>(std::move(handler));
    if (start != 0) ScreenCastHandshake::pending() = handshake;
    ScreenCastHandshake::admit(std::move(handshake));
  });
}

}  // namespace ovc::platform::portal
