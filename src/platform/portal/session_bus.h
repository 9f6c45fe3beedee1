#pragma once

// The process's one connection to the session bus, shared by every portal
// session: the portal keys a grant and the paths of its requests to the
// connection that asked. It is replaced only once it has closed.

#include <functional>
#include <string>

#include "platform/portal/glib_ptr.h"
#include "platform/runtime/expected.h"

namespace ovc::platform::portal {

// The session bus from DBUS_SESSION_BUS_ADDRESS, else the usual socket of the
// user's runtime folder; empty when there is none. Never GLib's fallback,
// which would start a bus of its own through dbus-launch.
std::string sessionBusAddress();

// On the GLib thread: `handler` gets a reference of its own to the
// connection, or why there is none. Later, on that thread.
using BusHandler = std::function<void(Expected<GlibPtr<GDBusConnection>>)>;
void withSessionBus(BusHandler handler);

// The same from any thread, waiting for the connection; null when there is
// none. For choosing the service, before any start.
GlibPtr<GDBusConnection> sessionBusSync();

}  // namespace ovc::platform::portal
