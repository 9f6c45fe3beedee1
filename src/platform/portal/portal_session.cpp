#include "platform/portal/portal_session.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include "platform/portal/glib_thread.h"
#include "platform/portal/portal_error.h"
#include "platform/portal/portal_request.h"
#include "platform/portal/session_bus.h"

namespace ovc::platform::portal {

bool PortalSession::busOffersScreenCast() {
  const GlibPtr<GDBusConnection> connection = sessionBusSync();
  if (!connection) return false;
  // Reading the version starts the portal when the bus activates it.
  constexpr int kTimeoutMs = 5000;
  const GlibPtr<GVariant> reply(g_dbus_connection_call_sync(
      connection.get(), kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kScreenCast, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      kTimeoutMs, nullptr, nullptr));
  return reply != nullptr;
}

PortalSession::PortalSession() = default;

int PortalSession::duplicateRemote() const {
  return remote_ < 0 ? -1 : fcntl(remote_, F_DUPFD_CLOEXEC, 3);
}

void PortalSession::endFrom(void* data, const char* message) noexcept {
  // GLib calls in here: nothing may unwind through its frames. A failure
  // while the end is told leaves it untold rather than the process broken.
  try {
    std::shared_ptr<PortalSession> self = static_cast<std::weak_ptr<PortalSession>*>(data)->lock();
    if (self) self->ended(portalError(ErrorCode::streamEnded, message));
  } catch (...) {
  }
}

void PortalSession::subscribeEnds() {
  auto weak = [this] { return new std::weak_ptr<PortalSession>(weak_from_this()); };
  auto dropWeak = [](gpointer data) { delete static_cast<std::weak_ptr<PortalSession>*>(data); };
  if (!sessionPath_.empty()) {
    closedSignal_ = g_dbus_connection_signal_subscribe(
        connection_.get(), kPortalName, kSession, "Closed", sessionPath_.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
           gpointer data) { endFrom(data, "The desktop closed the screen-cast session"); },
        weak(), dropWeak);
    return;
  }
  // The Session.Closed signal is not sent when the portal itself dies: its
  // name's owner and the bus are watched too.
  nameWatch_ = g_bus_watch_name_on_connection(
      connection_.get(), kPortalName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const char*, gpointer data) {
        endFrom(data, "The desktop portal (org.freedesktop.portal.Desktop) left the session bus");
      },
      weak(), dropWeak);
  busClosedHandler_ = g_signal_connect_data(
      connection_.get(), "closed",
      G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
        endFrom(data, "The session bus connection was lost");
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
  // Shared, for a copyable function to own it; our reference goes with the
  // function (the connection is the process's: session_bus.h).
  auto release = [shared = std::shared_ptr<GDBusConnection>(std::move(connection_)),
                  path = sessionPath_, closed = closedSignal_, watch = nameWatch_,
                  busClosed = busClosedHandler_] {
    GDBusConnection* connection = shared.get();
    if (closed) g_dbus_connection_signal_unsubscribe(connection, closed);
    if (watch) g_bus_unwatch_name(watch);
    if (busClosed) g_signal_handler_disconnect(connection, busClosed);
    if (!path.empty() && !g_dbus_connection_is_closed(connection)) {
      g_dbus_connection_call(connection, kPortalName, path.c_str(), kSession, "Close", nullptr,
                             nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr,
                             nullptr);
    }
  };
  GlibThread* thread = GlibThread::instance();
  if (thread->isCurrent()) {
    release();
  } else {
    thread->post(std::move(release));
  }
}

}  // namespace ovc::platform::portal
