/*
 * Makes one blocking property read over the session bus and turns a failure to connect or to get a
 * reply into a sentence for the user.
 */
#include "portal_probe.h"

#if OVC_GRAB_WITH_PORTAL
#include <gio/gio.h>
#endif

namespace ovc::grab {

#if OVC_GRAB_WITH_PORTAL
std::string missingScreenCastPortal() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    // Copies the message before g_clear_error frees it.
    std::string why = std::string("this Wayland session has no session bus: ") +
                      (error ? error->message : "unknown failure");
    g_clear_error(&error);
    return why;
  }
  // Reading ScreenCast's version starts the portal where the bus activates it,
  // which may take a few seconds on a desktop's first use.
  constexpr int kTimeoutMs = 5000;
  // The call consumes the floating parameters, so only the reply needs releasing here.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.portal.ScreenCast", "version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &error);
  // Dropped before the branch, so both outcomes release this reference to the shared connection.
  g_object_unref(bus);
  // Any reply of type (v) is enough; the version number inside is not compared.
  if (reply) {
    g_variant_unref(reply);
    return {};
  }
  std::string why = std::string(
                        "this Wayland session's bus offers no desktop portal with ScreenCast "
                        "(org.freedesktop.portal.Desktop): ") +
                    (error ? error->message : "unknown failure");
  g_clear_error(&error);
  return why;
}
#else
std::string missingScreenCastPortal() { return {}; }
#endif

}  // namespace ovc::grab
