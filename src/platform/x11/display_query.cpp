#include "platform/x11/display_query.h"

#include "platform/x11/monitor_list.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/xwayland_check.h"

namespace ovc::platform::x11 {

DisplayQuery queryDisplays(const std::string& displayName) {
  DisplayQuery query;
  const Connection x = connectTo(displayName, query.error);
  if (query.error) return query;

  const MonitorList monitorList(x.connection, x.screen);
  const std::vector<Monitor> monitors = monitorList.list(query.error);
  if (query.error) return query;
  const std::vector<std::string> names = monitorList.names(monitors, query.error);
  if (query.error) return query;
  if ((query.error = refuseRootlessXwayland(x.connection, x.screen, names, displayName)))
    return query;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const Monitor& m = monitors[i];
    auto display = std::make_shared<Display>();
    display->displayID = m.id;
    display->width = m.width;
    display->height = m.height;
    display->name = names[i];
    display->originX = m.x;
    display->originY = m.y;
    display->isPrimary = m.isPrimary;
    display->server = displayName;
    query.displays.push_back(std::move(display));
  }
  // The replies may have brought events for the streams that sleep on this
  // connection: reading them wakes those streams.
  x.shared->eventsReceived({});
  return query;
}

}  // namespace ovc::platform::x11
