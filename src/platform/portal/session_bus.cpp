/*
 * Opens the session bus connection and hands out references to it, either through a handler on the
 * GLib thread or by blocking the caller. Both routes first reuse the shared connection if it is
 * still open; otherwise they work out an address and connect. Whichever route finishes first has
 * its connection kept, and the later one gets a reference to that. The lock guards only the
 * connection, while the queue of waiting handlers relies on staying on the GLib thread.
 */
#include "platform/portal/session_bus.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <exception>
#include <vector>

#include "platform/portal/glib_thread.h"
#include "platform/portal/portal_error.h"
#include "platform/runtime/lock.h"

namespace ovc::platform::portal {
namespace {

// A message bus, unlike a peer-to-peer link, needs the Hello call that gives the client its unique
// name; the second flag makes GLib send it.
constexpr auto kBusFlags = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

struct SharedBus {
  Lock lock;
  GlibPtr<GDBusConnection> connection GUARDED_BY(lock);
  // Touched on the GLib thread only.
  bool connecting = false;
  std::vector<BusHandler> waiting;
};

SharedBus& shared() {
  // Never deleted, so threads still running at process exit can use it.
  static auto* bus = new SharedBus;
  return *bus;
}

GlibPtr<GDBusConnection> newReference(GDBusConnection* connection) {
  return GlibPtr<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(connection)));
}

// A new reference to the open connection, or null.
GlibPtr<GDBusConnection> current(SharedBus& bus) EXCLUDES(bus.lock) {
  // The reference is taken under the lock, so another thread cannot drop the connection between
  // the check and the copy.
  LockGuard held(bus.lock);
  if (bus.connection && g_dbus_connection_is_closed(bus.connection.get())) bus.connection.reset();
  return bus.connection ? newReference(bus.connection.get()) : nullptr;
}

// Makes `connection` the shared one, unless an open one came first; returns
// a new reference to whichever is shared.
GlibPtr<GDBusConnection> adopt(SharedBus& bus, GlibPtr<GDBusConnection> connection)
    EXCLUDES(bus.lock) {
  // With exit-on-close set, GLib would end the process when the bus goes away.
  g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
  LockGuard held(bus.lock);
  if (!bus.connection || g_dbus_connection_is_closed(bus.connection.get())) {
    bus.connection = std::move(connection);
  }
  return newReference(bus.connection.get());
}

// Every waiting handler's answer.
void answerWaiting(SharedBus& bus, GDBusConnection* connection, const OptionalError& error) {
  // Reset, and the queue emptied, before any handler runs: a handler may call withSessionBus
  // again, which can then start a new attempt and append without disturbing this loop.
  bus.connecting = false;
  std::vector<BusHandler> waiting = std::move(bus.waiting);
  bus.waiting.clear();
  for (BusHandler& handler : waiting) {
    try {
      if (connection) {
        handler(newReference(connection));
      } else {
        handler(*error);
      }
    } catch (...) {  // the handler's own failure: the others still get their answer
    }
  }
}

// GLib's callback: nothing may unwind through it.
void connected(GObject*, GAsyncResult* result, gpointer) noexcept {
  SharedBus& bus = shared();
  GlibPtr<GError> error;
  GlibPtr<GDBusConnection> made(g_dbus_connection_new_for_address_finish(result, out(error)));
  try {
    if (made) {
      const GlibPtr<GDBusConnection> connection = adopt(bus, std::move(made));
      return answerWaiting(bus, connection.get(), std::nullopt);
    }
    answerWaiting(bus, nullptr,
                  portalError(ErrorCode::noPortal, std::string("Cannot reach the session bus: ") +
                                                       (error ? error->message : "")));
  } catch (...) {
    // Reached when memory runs out before the queue was taken, so the handlers are still waiting
    // and get their answer here.
    answerWaiting(bus, nullptr, portalError(ErrorCode::noPortal, kOutOfMemoryText));
  }
}

}  // namespace

std::string sessionBusAddress() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return {};
  const std::string socket = std::string(runtime) + "/bus";
  struct stat info {};
  // Without a socket there, the result is empty. With XDG_RUNTIME_DIR=/run/user/1000 and a socket
  // present, it is unix:path=/run/user/1000/bus.
  if (stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return {};
  return "unix:path=" + socket;
}

void withSessionBus(BusHandler handler) {
  SharedBus& bus = shared();
  if (GlibPtr<GDBusConnection> connection = current(bus)) {
    // Shared, for a copyable function to own it; the handler gets a reference of its own.
    return GlibThread::instance()->post(
        [handler = std::move(handler), shared = std::shared_ptr<GDBusConnection>(std::move(
                                           connection))] { handler(newReference(shared.get())); });
  }
  const std::string address = sessionBusAddress();
  if (address.empty()) {
    return GlibThread::instance()->post([handler = std::move(handler)] {
      handler(
          portalError(ErrorCode::noPortal,
                      "No session bus (DBUS_SESSION_BUS_ADDRESS) to find the desktop portal on"));
    });
  }
  // Queued before the check, so calls made during an attempt share it: three calls give one
  // connection and three answers.
  bus.waiting.push_back(std::move(handler));
  if (bus.connecting) return;
  bus.connecting = true;
  // GLib calls back in the main context of the calling thread, which keeps the queue on one
  // thread.
  g_dbus_connection_new_for_address(address.c_str(), kBusFlags, nullptr, nullptr, connected,
                                    nullptr);
}

GlibPtr<GDBusConnection> sessionBusSync() {
  SharedBus& bus = shared();
  if (GlibPtr<GDBusConnection> connection = current(bus)) return connection;
  const std::string address = sessionBusAddress();
  if (address.empty()) return nullptr;
  // Connects without holding the lock, and ignores any asynchronous attempt under way; adopt
  // settles which connection stays.
  GlibPtr<GDBusConnection> made(g_dbus_connection_new_for_address_sync(address.c_str(), kBusFlags,
                                                                       nullptr, nullptr, nullptr));
  return made ? adopt(bus, std::move(made)) : nullptr;
}

}  // namespace ovc::platform::portal
