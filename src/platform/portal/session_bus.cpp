/*
 * Finds the session bus and keeps one shared connection to it, opened on demand and again after it
 * has closed. Asynchronous callers that find none open queue up behind a single connect, whose
 * callback answers them all. The synchronous path connects by itself and may overlap with that
 * one, so both hand their result to the same step, where the first open connection wins.
 */
#include "platform/portal/session_bus.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/portal/glib_thread.h"

namespace ovc::platform::portal {
namespace {

// A message bus expects a Hello call first; the second flag has GIO send it and obtain the unique
// name.
constexpr auto kBusFlags = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

struct SharedBus {
  std::mutex mutex;
  GDBusConnection* connection = nullptr;  // owned; guarded by mutex
  // Touched on the GLib thread only.
  bool connecting = false;
  std::vector<BusHandler> waiting;
};

// Never destroyed, so threads still running at exit can use it.
SharedBus& shared() {
  static auto* bus = new SharedBus;
  return *bus;
}

// A new reference to the open connection, or null.
GDBusConnection* current(SharedBus& bus) {
  std::lock_guard lock(bus.mutex);
  if (bus.connection && g_dbus_connection_is_closed(bus.connection)) {
    g_object_unref(bus.connection);
    bus.connection = nullptr;
  }
  // Referenced under the lock, so another thread replacing the shared connection cannot free it
  // before the caller holds it.
  return bus.connection ? G_DBUS_CONNECTION(g_object_ref(bus.connection)) : nullptr;
}

// Makes `connection` (ours) the shared one, unless an open one came first;
// returns a new reference to whichever is shared.
GDBusConnection* adopt(SharedBus& bus, GDBusConnection* connection) {
  // With exit-on-close set, GIO would end the whole process when the bus goes away.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  std::lock_guard lock(bus.mutex);
  if (bus.connection && !g_dbus_connection_is_closed(bus.connection)) {
    g_object_unref(connection);
  } else {
    if (bus.connection) g_object_unref(bus.connection);
    bus.connection = connection;
  }
  return G_DBUS_CONNECTION(g_object_ref(bus.connection));
}

void connected(GObject*, GAsyncResult* result, gpointer) {
  SharedBus& bus = shared();
  GError* error = nullptr;
  GDBusConnection* made = g_dbus_connection_new_for_address_finish(result, &error);
  std::string why;
  GDBusConnection* connection = nullptr;
  if (made) {
    connection = adopt(bus, made);
  } else {
    why = std::string("Cannot reach the session bus: ") + error->message;
    g_error_free(error);
  }
  bus.connecting = false;
  // Taken out, with connecting already cleared, so a handler that asks again starts a new round
  // instead of growing the list being walked.
  std::vector<BusHandler> waiting = std::move(bus.waiting);
  bus.waiting.clear();
  for (BusHandler& handler : waiting) {
    handler(connection ? G_DBUS_CONNECTION(g_object_ref(connection)) : nullptr, why);
  }
  if (connection) g_object_unref(connection);
}

}  // namespace

std::string sessionBusAddress() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return {};
  // With XDG_RUNTIME_DIR=/run/user/1000 this gives unix:path=/run/user/1000/bus, provided a socket
  // exists there.
  const std::string socket = std::string(runtime) + "/bus";
  struct stat info {};
  if (stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return {};
  return "unix:path=" + socket;
}

void withSessionBus(BusHandler handler) {
  SharedBus& bus = shared();
  if (GDBusConnection* connection = current(bus)) {
    // Posted even with a connection at hand, so the handler does not run inside this call; the
    // reference travels along for it to release.
    return GlibThread::instance()->post(
        [handler = std::move(handler), connection] { handler(connection, {}); });
  }
  const std::string address = sessionBusAddress();
  if (address.empty()) {
    return GlibThread::instance()->post([handler = std::move(handler)] {
      handler(nullptr, "No session bus (DBUS_SESSION_BUS_ADDRESS) to find the desktop portal on");
    });
  }
  bus.waiting.push_back(std::move(handler));
  // The connect under way will answer this handler too.
  if (bus.connecting) return;
  bus.connecting = true;
  g_dbus_connection_new_for_address(address.c_str(), kBusFlags, nullptr, nullptr, connected,
                                    nullptr);
}

GDBusConnection* sessionBusSync() {
  SharedBus& bus = shared();
  if (GDBusConnection* connection = current(bus)) return connection;
  const std::string address = sessionBusAddress();
  if (address.empty()) return nullptr;
  GDBusConnection* made = g_dbus_connection_new_for_address_sync(address.c_str(), kBusFlags,
                                                                 nullptr, nullptr, nullptr);
  return made ? adopt(bus, made) : nullptr;
}

}  // namespace ovc::platform::portal
