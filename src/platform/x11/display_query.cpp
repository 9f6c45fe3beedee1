/*
 * Connects to an X server, reads its monitors and their names, and builds one Display for each.
 * describeDisplays stops at the first step that fails and returns that error in place of a partial
 * list. queryDisplays makes the connection first and reads pending events last, whatever the
 * outcome.
 */
#include "platform/x11/display_query.h"

#include "platform/x11/monitor_list.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/xwayland_check.h"

namespace ovc::platform::x11 {

namespace {

Expected<Displays> describeDisplays(const Connection& x, const std::string& displayName) {
  const MonitorList monitorList(x.connection, x.screen);
  const Expected<std::vector<Monitor>> monitors = monitorList.list();
  if (!monitors) return monitors.error();
  const Expected<std::vector<std::string>> names = monitorList.names(*monitors);
  if (!names) return names.error();
  // Needs the names fetched above, and a refusal discards the monitors already found.
  if (OptionalError refusal = refuseRootlessXwayland(x.connection, x.screen, *names, displayName)) {
    return std::move(*refusal);
  }
  Displays displays;
  for (size_t i = 0; i < monitors->size(); ++i) {
    const Monitor& m = (*monitors)[i];
    // Filled while still mutable; the list holds it as a pointer to const.
    auto display = std::make_shared<Display>();
    display->displayID = m.id;
    display->width = m.width;
    display->height = m.height;
    // Names and monitors are matched by index, so both lists must keep the same order.
    display->name = (*names)[i];
    display->originX = m.x;
    display->originY = m.y;
    display->isPrimary = m.isPrimary;
    display->server = displayName;
    displays.push_back(std::move(display));
  }
  return displays;
}

}  // namespace

Expected<Displays> queryDisplays(const std::string& displayName) {
  const Expected<Connection> connected = connectTo(displayName);
  if (!connected) return connected.error();
  Expected<Displays> displays = describeDisplays(*connected, displayName);
  // The replies, a failed query's too, may have brought events for the
  // streams that sleep on this connection: reading them wakes those streams.
  connected->shared->eventsReceived({});
  return displays;
}

}  // namespace ovc::platform::x11
