/*
 * Asks the X server which monitors make up the screen and presents the root window as a single
 * monitor when RandR 1.5 is absent or reports none. The constructor settles once whether RandR can
 * be used; list() then queries afresh at each call, and find() searches its result. Requests that
 * can travel together are sent before the first reply is awaited, so each cookie must be either
 * collected or discarded.
 */
#include "platform/x11/monitor_list.h"

#include <xcb/randr.h>

#include <algorithm>

#include "platform/x11/server_replies.h"
#include "platform/x11/x11_connection.h"

namespace ovc::platform::x11 {
namespace {

// Takes ownership of `error`, which may be null, and frees it once the message is built.
Error failure(xcb_connection_t* connection, const char* what, xcb_generic_error_t* error) {
  Reply<xcb_generic_error_t> owned(error);
  if (owned) return x11Error(ErrorCode::requestFailed, requestFailure(what, *owned));
  // No reply and no error: the connection broke under the request.
  return connectionLost(connection);
}

}  // namespace

// {0, 0, 1920, 1080} and {1900, 1000, 100, 200} share {1900, 1000, 20, 80}. Areas that only touch
// have right == left and give the all-zero area, never a negative size.
ScreenArea intersection(const ScreenArea& a, const ScreenArea& b) {
  const int32_t left = std::max(a.x, b.x);
  const int32_t top = std::max(a.y, b.y);
  const int32_t right = std::min(a.x + a.width, b.x + b.width);
  const int32_t bottom = std::min(a.y + a.height, b.y + b.height);
  if (right <= left || bottom <= top) return {};
  return {left, top, right - left, bottom - top};
}

MonitorList::MonitorList(xcb_connection_t* connection, const xcb_screen_t* screen)
    : connection_(connection), root_(screen->root) {
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection, &xcb_randr_id);
  if (!randr || !randr->present) return;
  Reply<xcb_randr_query_version_reply_t> version(xcb_randr_query_version_reply(
      connection, xcb_randr_query_version(connection, 1, 5), nullptr));
  randrMonitors_ = version && (version->major_version > 1 ||
                               (version->major_version == 1 && version->minor_version >= 5));
}

Expected<Monitor> MonitorList::rootMonitor() const {
  return rootMonitor(xcb_get_geometry(connection_, root_));
}

// Uses up the cookie, so each one may be passed here only once.
Expected<Monitor> MonitorList::rootMonitor(xcb_get_geometry_cookie_t geometry) const {
  xcb_generic_error_t* e = nullptr;
  Reply<xcb_get_geometry_reply_t> reply(xcb_get_geometry_reply(connection_, geometry, &e));
  if (!reply) return failure(connection_, "Asking for the root window's size", e);
  return Monitor{root_, 0, 0, reply->width, reply->height, true, true};
}

Expected<std::vector<Monitor>> MonitorList::list(Monitor* screen) const {
  // The root's size travels with the monitors: one round trip for both.
  const bool rootWanted = screen || !randrMonitors_;
  // The zero cookie stands for a request that was not sent; it must not reach a reply call.
  const xcb_get_geometry_cookie_t geometry = rootWanted ? xcb_get_geometry(connection_, root_)
                                                        : xcb_get_geometry_cookie_t{0};
  std::vector<Monitor> monitors;
  if (randrMonitors_) {
    xcb_generic_error_t* e = nullptr;
    Reply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(
        connection_, xcb_randr_get_monitors(connection_, root_, /*get_active=*/1), &e));
    if (!reply) {
      // The geometry reply is still on its way, and XCB would keep it queued if nobody claimed it.
      if (rootWanted) xcb_discard_reply(connection_, geometry.sequence);
      return failure(connection_, "Asking for the RandR monitors", e);
    }
    monitors = monitorsOf(*reply);
    // Stable, so the others keep the server's order: A, B (primary), C becomes B, A, C.
    std::stable_partition(monitors.begin(), monitors.end(),
                          [](const Monitor& m) { return m.isPrimary; });
  }
  if (!rootWanted && !monitors.empty()) return monitors;
  // Without a geometry request in flight, this point is reached only when RandR listed no
  // monitors; the root then costs a second round trip.
  Expected<Monitor> root = rootWanted ? rootMonitor(geometry) : rootMonitor();
  if (!root) return std::move(root.error());
  if (screen) *screen = *root;
  if (monitors.empty()) monitors.push_back(*root);
  return monitors;
}

// `screen` is filled even when the id is not found. A missing monitor is an empty optional, which
// keeps it apart from a failed query.
Expected<std::optional<Monitor>> MonitorList::find(uint32_t id, Monitor* screen) const {
  Expected<std::vector<Monitor>> monitors = list(screen);
  if (!monitors) return std::move(monitors.error());
  for (const Monitor& m : *monitors) {
    if (m.id == id) return std::optional<Monitor>(m);
  }
  return std::optional<Monitor>();
}

Expected<std::vector<std::string>> MonitorList::names(const std::vector<Monitor>& monitors) const {
  std::vector<xcb_get_atom_name_cookie_t> cookies;
  cookies.reserve(monitors.size());
  for (const Monitor& m : monitors) {
    // Sequence 0 marks the root, which has no atom to ask about. XCB also returns 0 on a broken
    // connection; the check after the loop then replaces the names with an error.
    cookies.push_back(m.isRootWindow ? xcb_get_atom_name_cookie_t{0}
                                     : xcb_get_atom_name(connection_, m.id));
  }
  std::vector<std::string> names;
  for (const xcb_get_atom_name_cookie_t& cookie : cookies) {
    if (cookie.sequence == 0) {
      names.emplace_back("root");
      continue;
    }
    xcb_generic_error_t* e = nullptr;
    Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(connection_, cookie, &e));
    Reply<xcb_generic_error_t> owned(e);
    // A refused atom still adds an entry, so names and monitors keep matching by index.
    names.emplace_back(reply ? atomNameOf(*reply) : std::string());
  }
  if (xcb_connection_has_error(connection_)) return connectionLost(connection_);
  return names;
}

}  // namespace ovc::platform::x11
