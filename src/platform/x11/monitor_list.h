#pragma once

// The monitors of an X screen: RandR 1.5 monitors when the server has them,
// else one monitor covering the root window.

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/error.h"
#include "platform/runtime/expected.h"

namespace ovc::platform::x11 {

struct Monitor {
  uint32_t id = 0;  // the atom of the RandR monitor's name; the root window's id without RandR
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool isPrimary = false;
  bool isRootWindow = false;  // the fallback: no RandR monitor to name
};

inline bool sameGeometry(const Monitor& a, const Monitor& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// A rectangle of the screen, in the root window's coordinates.
struct ScreenArea {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const ScreenArea&) const = default;
};

inline ScreenArea areaOf(const Monitor& m) { return {m.x, m.y, m.width, m.height}; }

// What `a` and `b` share; empty when they do not meet.
ScreenArea intersection(const ScreenArea& a, const ScreenArea& b);

class MonitorList {
 public:
  // Asks once whether the server speaks RandR 1.5.
  MonitorList(xcb_connection_t* connection, const xcb_screen_t* screen);

  bool hasRandrMonitors() const { return randrMonitors_; }

  // The active monitors, primary first, then in the server's order. Never
  // empty: a server without monitors has its root. `screen`, when given,
  // becomes the root as rootMonitor() gives it, asked in the same round trip.
  Expected<std::vector<Monitor>> list(Monitor* screen = nullptr) const;

  // The monitor `id` as it is now; nothing when the server has no such
  // monitor. `screen` as for list().
  Expected<std::optional<Monitor>> find(uint32_t id, Monitor* screen = nullptr) const;

  // The root window as a monitor: the whole screen at its present size.
  Expected<Monitor> rootMonitor() const;

  // The names of the monitors, in the same order (one round trip for all); a
  // name the server cannot give is empty. An error only when the connection broke.
  Expected<std::vector<std::string>> names(const std::vector<Monitor>& monitors) const;

 private:
  Expected<Monitor> rootMonitor(xcb_get_geometry_cookie_t geometry) const;

  xcb_connection_t* connection_;
  xcb_window_t root_;
  bool randrMonitors_ = false;
};

}  // namespace ovc::platform::x11
