#include "platform/portal/portal_session.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string_view>
#include <utility>

#include "platform/portal/glib_thread.h"
#include "platform/portal/grant_file.h"
#include "platform/portal/portal_error.h"
#include "platform/portal/portal_replies.h"
#include "platform/portal/session_bus.h"
#include "platform/runtime/name_escaping.h"

namespace ovc::platform::portal {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";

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

std::string nextToken() {
  static std::atomic<unsigned> counter{0};
  return "orvanta" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

// ":1.42" -> "1_42", as the portal spells the sender in its object paths.
std::string senderPart(GDBusConnection* connection) {
  std::string name = g_dbus_connection_get_unique_name(connection);
  if (!name.empty() && name[0] == ':') name.erase(0, 1);
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

struct GErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct VariantUnref {
  void operator()(GVariant* v) const noexcept { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// A D-Bus failure with the portal's own message; a missing portal or a portal
// without screen casting says so.
Error busError(const char* what, GError* error) {
  ErrorPtr owned(g_error_copy(error));
  char* remote = g_dbus_error_get_remote_error(owned.get());
  const std::string name = remote ? remote : "";
  g_free(remote);
  g_dbus_error_strip_remote_error(owned.get());
  // The portal's words go into error texts and log lines: written out, not raw.
  const std::string message = escapeName(owned->message);
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    return portalError(
        ErrorCode::noPortal,
        "No desktop portal (org.freedesktop.portal.Desktop) on the session bus: " + message);
  }
  if (name == "org.freedesktop.DBus.Error.UnknownMethod" ||
      name == "org.freedesktop.DBus.Error.UnknownInterface" ||
      name == "org.freedesktop.DBus.Error.UnknownObject" ||
      name == "org.freedesktop.DBus.Error.InvalidArgs") {
    return portalError(ErrorCode::noPortal, "The desktop portal offers no screen casting "
                                            "(org.freedesktop.portal.ScreenCast): " +
                                                message);
  }
  return portalError(ErrorCode::portalFailed, std::string(what) + " failed: " + message);
}

// One D-Bus method call whose answer comes to `handler` on the GLib thread.
using ReplyHandler = std::function<void(GVariant* reply, GUnixFDList* fds, GError* error)>;

void onReply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ReplyHandler> handler(static_cast<ReplyHandler*>(data));
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds,
                                                                    result, &error);
  (*handler)(reply, fds, error);
  if (reply) g_variant_unref(reply);
  if (fds) g_object_unref(fds);
  if (error) g_error_free(error);
}

GVariant* options(std::initializer_list<std::pair<const char*, GVariant*>> entries) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  for (const auto& [key, value] : entries) g_variant_builder_add(&builder, "{sv}", key, value);
  return g_variant_builder_end(&builder);
}

}  // namespace

// The steps of open(), one after the other on the GLib thread, which alone
// touches it (so it has no lock). It holds the session until the answer is
// given.
class PortalSession::Opening : public std::enable_shared_from_this<Opening> {
 public:
  Opening(std::shared_ptr<PortalSession> session, OpenHandler handler)
      : session_(std::move(session)), handler_(std::move(handler)) {}

  void begin();
  // While the user is asked, takes `handler` for the answer (the earlier
  // one is told that its start was stopped) and returns true. Otherwise
  // returns false, leaving `handler`, and asks no one if it has not yet.
  bool join(OpenHandler& handler);

 private:
  using ResponseHandler = std::function<void(GVariant* results)>;

  void connected(GDBusConnection* connection);
  void probed(GVariant* properties);
  void createSession();
  void selectSources();
  void start();
  void openRemote();
  // A method call to the portal. A reply that comes after the answer (the
  // portal left meanwhile, say) is dropped: the session went with the answer.
  void call(const char* interface, const char* method, GVariant* parameters, const char* replyType,
            ReplyHandler handler);
  // A portal request: the answer comes as a Response signal on the request's
  // object, which is subscribed to before the call so that none is missed.
  void request(const char* method, const char* step, GVariant* parameters, const std::string& token,
               ResponseHandler handler);
  static void onResponse(GDBusConnection*, const char*, const char*, const char*, const char*,
                         GVariant*, void*);
  void finish(OptionalError error);

  std::shared_ptr<PortalSession> session_;
  OpenHandler handler_;
  std::vector<OpenHandler> joined_;  // starts that came while it was under way
  uint32_t version_ = 0;
  uint32_t cursorModes_ = 0;
  unsigned responseSignal_ = 0;
  bool sentRestoreToken_ = false;
  bool creating_ = false;   // the session's creation is asked for
  bool asking_ = false;     // Start is asked for: the desktop may show its dialog
  bool abandoned_ = false;  // a later start came before Start was asked for
  std::chrono::steady_clock::time_point backendDeadline_;
  const char* step_ = "";
  ResponseHandler onResponse_;
};

void PortalSession::Opening::begin() {
  backendDeadline_ = std::chrono::steady_clock::now() + kBackendRestartWait;
  withSessionBus([self = shared_from_this()](GDBusConnection* connection, std::string why) {
    if (!connection) return self->finish(portalError(ErrorCode::noPortal, std::move(why)));
    self->connected(connection);
  });
}

void PortalSession::Opening::connected(GDBusConnection* connection) {
  session_->connection_ = connection;
  // The portal vanishing or the bus closing fails the consent step too.
  session_->failOpening_ = [self = shared_from_this()](Error error) {
    self->finish(std::move(error));
  };
  call("org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", kScreenCast), "(a{sv})",
       [self = shared_from_this()](GVariant* reply, GUnixFDList*, GError* error) {
         if (error) return self->finish(busError("Asking the ScreenCast portal", error));
         VariantPtr properties(g_variant_get_child_value(reply, 0));
         self->probed(properties.get());
       });
}

void PortalSession::Opening::probed(GVariant* properties) {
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
  createSession();
}

void PortalSession::Opening::createSession() {
  const std::string token = nextToken();
  creating_ = true;
  request("CreateSession", "create the screen-cast session",
          g_variant_new("(@a{sv})",
                        options({{"handle_token", g_variant_new_string(token.c_str())},
                                 {"session_handle_token", g_variant_new_string(token.c_str())}})),
          token, [self = shared_from_this()](GVariant* results) {
            self->creating_ = false;
            self->session_->sessionPath_ = lookupString(results, "session_handle");
            if (self->session_->sessionPath_.empty()) {
              return self->finish(portalError(ErrorCode::portalFailed,
                                              "The portal made a session without a handle"));
            }
            self->session_->subscribeEnds();
            self->selectSources();
          });
}

void PortalSession::Opening::selectSources() {
  const std::string token = nextToken();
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
    const std::string grant = loadGrant();
    sentRestoreToken_ = !grant.empty();
    if (sentRestoreToken_) {
      g_variant_builder_add(&builder, "{sv}", "restore_token", g_variant_new_string(grant.c_str()));
    }
  }
  request("SelectSources", "select the screen to share",
          g_variant_new("(oa{sv})", session_->sessionPath_.c_str(), &builder), token,
          [self = shared_from_this()](GVariant*) { self->start(); });
}

void PortalSession::Opening::start() {
  if (abandoned_) return finish(stoppedError());
  const std::string token = nextToken();
  asking_ = true;
  request("Start", "start the screen cast",
          g_variant_new("(os@a{sv})", session_->sessionPath_.c_str(), "",
                        options({{"handle_token", g_variant_new_string(token.c_str())}})),
          token, [self = shared_from_this()](GVariant* results) {
            self->asking_ = false;
            // Each token serves once; none comes when the user did not want
            // the choice remembered, and then none is kept.
            if (self->version_ >= kRestoreVersion)
              keepGrant(lookupString(results, "restore_token"));
            self->session_->castNodes_ = parseStreams(results);
            self->openRemote();
          });
}

void PortalSession::Opening::openRemote() {
  call(kScreenCast, "OpenPipeWireRemote",
       g_variant_new("(o@a{sv})", session_->sessionPath_.c_str(), options({})), "(h)",
       [self = shared_from_this()](GVariant* reply, GUnixFDList* fds, GError* error) {
         if (error)
           return self->finish(busError("Opening the screen cast's PipeWire remote", error));
         std::string why;
         const int fd = remoteDescriptor(reply, fds, why);
         if (fd < 0) {
           return self->finish(
               portalError(ErrorCode::portalFailed, "The portal gave no PipeWire remote: " + why));
         }
         self->session_->remote_ = fd;
         self->finish(std::nullopt);
       });
}

void PortalSession::Opening::call(const char* interface, const char* method, GVariant* parameters,
                                  const char* replyType, ReplyHandler handler) {
  auto guarded = [self = shared_from_this(), handler = std::move(handler)](
                     GVariant* reply, GUnixFDList* fds, GError* error) {
    if (self->handler_) handler(reply, fds, error);
  };
  g_dbus_connection_call_with_unix_fd_list(session_->connection_, kPortalName, kPortalPath,
                                           interface, method, parameters, G_VARIANT_TYPE(replyType),
                                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, onReply,
                                           new ReplyHandler(std::move(guarded)));
}

void PortalSession::Opening::request(const char* method, const char* step, GVariant* parameters,
                                     const std::string& token, ResponseHandler handler) {
  GDBusConnection* connection = session_->connection_;
  const std::string path = std::string(kPortalPath) + "/request/" + senderPart(connection) + "/" +
                           token;
  step_ = step;
  onResponse_ = std::move(handler);
  responseSignal_ = g_dbus_connection_signal_subscribe(
      connection, kPortalName, kRequest, "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, onResponse, new std::weak_ptr<Opening>(shared_from_this()),
      [](gpointer data) { delete static_cast<std::weak_ptr<Opening>*>(data); });
  call(kScreenCast, method, parameters, "(o)",
       [self = shared_from_this(), method](GVariant*, GUnixFDList*, GError* error) {
         if (!error) return;
         if (self->sentRestoreToken_ && std::string_view(method) == "SelectSources") {
           // A grant this portal does not know (another desktop's, or one it
           // forgot) is no reason to fail: ask again without it.
           g_dbus_connection_signal_unsubscribe(self->session_->connection_, self->responseSignal_);
           self->responseSignal_ = 0;
           keepGrant({});
           return self->selectSources();
         }
         self->finish(busError(method, error));
       });
}

void PortalSession::Opening::onResponse(GDBusConnection*, const char*, const char*, const char*,
                                        const char*, GVariant* parameters, void* data) {
  std::shared_ptr<Opening> self = static_cast<std::weak_ptr<Opening>*>(data)->lock();
  if (!self || !self->handler_) return;
  g_dbus_connection_signal_unsubscribe(self->session_->connection_, self->responseSignal_);
  self->responseSignal_ = 0;
  guint32 code = 2;
  GVariant* raw = nullptr;
  if (!readResponse(parameters, code, raw)) {
    return self->finish(
        portalError(ErrorCode::portalFailed, std::string("The desktop portal could not ") +
                                                 self->step_ + " (an answer of type " +
                                                 g_variant_get_type_string(parameters) + ")"));
  }
  VariantPtr results(raw);
  ResponseHandler next = std::move(self->onResponse_);
  if (code == 0) return next(results.get());
  if (code == 2 && self->creating_ && std::chrono::steady_clock::now() < self->backendDeadline_) {
    // The portal has no backend to ask yet; it starts one on demand.
    GlibThread::instance()->postDelayed(kBackendRetryEveryMs, [self] {
      if (self->handler_) self->createSession();
    });
    return;
  }
  if (code == 1) {
    return self->finish(portalError(ErrorCode::declined, "The user declined to share the screen"));
  }
  std::string detail = lookupString(results.get(), "error");
  if (detail.empty()) detail = lookupString(results.get(), "message");
  detail = escapeName(detail);
  self->finish(portalError(ErrorCode::portalFailed, std::string("The desktop portal could not ") +
                                                        self->step_ + " (response " +
                                                        std::to_string(code) + ")" +
                                                        (detail.empty() ? "" : ": " + detail)));
}

void PortalSession::Opening::finish(OptionalError error) {
  if (!handler_) return;  // answered already
  if (responseSignal_ && session_->connection_) {
    g_dbus_connection_signal_unsubscribe(session_->connection_, responseSignal_);
    responseSignal_ = 0;
  }
  std::vector<OpenHandler> handlers = std::move(joined_);
  handlers.insert(handlers.begin(), std::move(handler_));
  handler_ = nullptr;
  joined_.clear();
  onResponse_ = nullptr;
  if (pendingOpening().lock().get() == this) pendingOpening().reset();
  std::shared_ptr<PortalSession> session = std::move(session_);
  session->failOpening_ = nullptr;  // drops the cycle through this object
  if (error) session.reset();       // closes whatever of the session was made
  // The session's streams serve one consumer: they go to the newest start,
  // the only one that can still be wanted.
  const OpenHandler newest = std::move(handlers.back());
  handlers.pop_back();
  for (OpenHandler& stopped : handlers) {
    stopped(nullptr, error ? error : stoppedError());
  }
  newest(std::move(session), std::move(error));
}

bool PortalSession::Opening::join(OpenHandler& handler) {
  if (!handler_) return false;
  if (!asking_) {
    // Not asked yet: it need not ask at all, the new start asks afresh.
    // Asked already: it ends by itself, and the new start asks afresh too.
    abandoned_ = true;
    return false;
  }
  joined_.push_back(std::move(handler));
  return true;
}

std::weak_ptr<PortalSession::Opening>& PortalSession::pendingOpening() {
  static auto* opening = new std::weak_ptr<Opening>;
  return *opening;
}

uint64_t& PortalSession::newestStart() {
  static uint64_t start = 0;
  return start;
}

void PortalSession::open(uint64_t start, OpenHandler handler) {
  GlibThread* thread = GlibThread::instance();
  if (!thread) {
    handler(nullptr, portalError(ErrorCode::portalFailed, "No thread to talk to the portal on"));
    return;
  }
  thread->post([start, handler = std::move(handler)]() mutable {
    if (start != 0) {
      if (start < newestStart()) return handler(nullptr, stoppedError());
      newestStart() = start;
      // One start at a time: an opening still under way belongs to a start
      // that was stopped. While its dialog may be up the new start takes that
      // dialog's answer rather than bringing up a second one: closing a dialog
      // that is up crashes xdg-desktop-portal-gnome 43 (Request.Close and
      // Session.Close alike).
      std::shared_ptr<Opening> pending = pendingOpening().lock();
      if (pending && pending->join(handler)) return;
    }
    auto opening = std::make_shared<Opening>(std::make_shared<PortalSession>(), std::move(handler));
    if (start != 0) pendingOpening() = opening;
    opening->begin();
  });
}

bool PortalSession::busOffersScreenCast() {
  GDBusConnection* connection = sessionBusSync();
  if (!connection) return false;
  // Reading the version starts the portal when the bus activates it.
  constexpr int kTimeoutMs = 5000;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kScreenCast, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      kTimeoutMs, nullptr, nullptr);
  g_object_unref(connection);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

PortalSession::PortalSession() = default;

int PortalSession::duplicateRemote() const {
  return remote_ < 0 ? -1 : fcntl(remote_, F_DUPFD_CLOEXEC, 3);
}

void PortalSession::onSignal(GDBusConnection*, const char*, const char*, const char*,
                             const char* member, GVariant*, void* data) {
  std::shared_ptr<PortalSession> self = static_cast<std::weak_ptr<PortalSession>*>(data)->lock();
  if (self && std::string_view(member) == "Closed") {
    self->ended(portalError(ErrorCode::streamEnded, "The desktop closed the screen-cast session"));
  }
}

void PortalSession::subscribeEnds() {
  auto weak = [this] { return new std::weak_ptr<PortalSession>(weak_from_this()); };
  auto dropWeak = [](gpointer data) { delete static_cast<std::weak_ptr<PortalSession>*>(data); };
  if (!sessionPath_.empty()) {
    closedSignal_ = g_dbus_connection_signal_subscribe(
        connection_, kPortalName, kSession, "Closed", sessionPath_.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, onSignal, weak(), dropWeak);
    return;
  }
  // The Session.Closed signal is not sent when the portal itself dies: its
  // name's owner and the bus are watched too.
  nameWatch_ = g_bus_watch_name_on_connection(
      connection_, kPortalName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const char*, gpointer data) {
        std::shared_ptr<PortalSession> self =
            static_cast<std::weak_ptr<PortalSession>*>(data)->lock();
        if (self) {
          self->ended(portalError(ErrorCode::streamEnded,
                                  "The desktop portal (org.freedesktop.portal.Desktop) left the "
                                  "session bus"));
        }
      },
      weak(), dropWeak);
  busClosedHandler_ = g_signal_connect_data(
      connection_, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
        std::shared_ptr<PortalSession> self =
            static_cast<std::weak_ptr<PortalSession>*>(data)->lock();
        if (self) {
          self->ended(portalError(ErrorCode::streamEnded, "The session bus connection was lost"));
        }
      }),
      weak(),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<PortalSession>*>(data); },
      G_CONNECT_DEFAULT);
}

void PortalSession::ended(Error error) {
  if (ended_) return;
  if (failOpening_) {
    ended_ = true;
    std::function<void(Error)> fail = std::move(failOpening_);
    fail(std::move(error));
    return;
  }
  if (!endHandler_) {
    // Nobody watches yet: the first watcher hears of it.
    pendingEnd_ = std::move(error);
    return;
  }
  ended_ = true;
  EndHandler handler = std::move(endHandler_);
  handler(std::move(error));
}

void PortalSession::watchEnd(EndHandler handler) {
  GlibThread::instance()->post([weak = weak_from_this(), handler = std::move(handler)]() mutable {
    std::shared_ptr<PortalSession> self = weak.lock();
    if (!self || self->ended_) return;
    self->endHandler_ = std::move(handler);
    if (self->pendingEnd_) {
      Error error = std::move(*self->pendingEnd_);
      self->pendingEnd_.reset();
      self->ended(std::move(error));
    }
  });
}

PortalSession::~PortalSession() {
  if (remote_ >= 0) close(remote_);
  if (!connection_) return;
  // The bus objects belong to the GLib thread: they are released there.
  auto release = [connection = connection_, path = sessionPath_, closed = closedSignal_,
                  watch = nameWatch_, busClosed = busClosedHandler_] {
    if (closed) g_dbus_connection_signal_unsubscribe(connection, closed);
    if (watch) g_bus_unwatch_name(watch);
    if (busClosed) g_signal_handler_disconnect(connection, busClosed);
    if (!path.empty() && !g_dbus_connection_is_closed(connection)) {
      g_dbus_connection_call(connection, kPortalName, path.c_str(), kSession, "Close", nullptr,
                             nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr,
                             nullptr);
    }
    // The connection is the process's (session_bus.h): only our reference goes.
    g_object_unref(connection);
  };
  GlibThread* thread = GlibThread::instance();
  if (thread->isCurrent()) {
    release();
  } else {
    thread->post(release);
  }
}

}  // namespace ovc::platform::portal
