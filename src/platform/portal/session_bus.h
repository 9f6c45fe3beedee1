#pragma once

// The process's one connection to the session bus, shared by every portal
// session: the portal keys a grant and the paths of its requests to the
// connection that asked. It is replaced only once it has closed.

#include <functional>
#include <string>

// NOLINTBEGIN(modernize-use-using,bugprone-reserved-identifier)
typedef struct _GDBusConnection GDBusConnection;
// NOLINTEND(modernize-use-using,bugprone-reserved-identifier)

namespace ovc::platform::portal {

// The session bus from DBUS_SESSION_BUS_ADDRESS, else the usual socket of the
// user's runtime folder; empty when there is none. Never GLib's fallback,
// which would start a bus of its own through dbus-launch.
std::string sessionBusAddress();

// On the GLib thread: `handler` gets the connection (a reference of its own,
// for it to release) or, with null, why there is none. Later, on that thread.
using BusHandler = std::function<void(GDBusConnection* connection, std::string why)>;
void withSessionBus(BusHandler handler);

// The same from any thread, waiting for the connection; null when there is
// none. For choosing the service, before any start.
GDBusConnection* sessionBusSync();

}  // namespace ovc::platform::portal
