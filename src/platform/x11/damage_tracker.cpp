/*
 * Lets the server collect damage on the root window and fetches it as a list of rectangles.
 * request() only sends, and collect() waits for the answer; until collect() has run, another
 * request() does nothing. When the constructor gives up early, damage_ stays 0 and collect()
 * returns true with an empty list, so available() must tell that apart from an unchanged screen.
 */
#include "platform/x11/damage_tracker.h"

#include <xcb/damage.h>

namespace ovc::platform::x11 {

DamageTracker::DamageTracker(const Connection& x) : x_(x) {
  xcb_connection_t* c = x.connection;
  const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!damage || !damage->present || !xfixes || !xfixes->present) return;
  // Both versions are agreed before the first request; regions came with XFixes 2.
  const auto damageVersion = xcb_damage_query_version(c, 1, 1);
  // Sent before the first reply is read, so both versions cost one wait.
  const auto xfixesVersion = xcb_xfixes_query_version(c, 4, 0);
  Reply<xcb_damage_query_version_reply_t> damageReply(
      xcb_damage_query_version_reply(c, damageVersion, nullptr));
  Reply<xcb_xfixes_query_version_reply_t> xfixesReply(
      xcb_xfixes_query_version_reply(c, xfixesVersion, nullptr));
  if (!damageReply || !xfixesReply || xfixesReply->major_version < 2) return;

  notifyEvent_ = static_cast<uint8_t>(damage->first_event + XCB_DAMAGE_NOTIFY);
  // The first request always goes: what changed before the first grab is in it.
  notifiesSeen_ = x.shared->eventsReceived({notifyEvent_}) - 1;
  region_ = xcb_generate_id(c);
  xcb_xfixes_create_region(c, region_, 0, nullptr);
  damage_ = xcb_generate_id(c);
  xcb_damage_create(c, damage_, x.screen->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
}

DamageTracker::~DamageTracker() {
  xcb_connection_t* c = x_.connection;
  // damage_ is 0 only when the constructor returned early, and then region_ was not created
  // either.
  if (!damage_ || xcb_connection_has_error(c)) return;
  xcb_damage_destroy(c, damage_);
  xcb_xfixes_destroy_region(c, region_);
}

bool DamageTracker::wanted() {
  return damage_ && !pending_ && x_.shared->eventsReceived({notifyEvent_}) != notifiesSeen_;
}

void DamageTracker::request() {
  if (!damage_ || pending_) return;
  // Counted before the subtract is sent: a notify that arrives later still differs from
  // notifiesSeen_ and leads to another look.
  const uint64_t seen = x_.shared->eventsReceived({notifyEvent_});
  if (seen == notifiesSeen_) return;  // no damage object of this connection became non-empty
  notifiesSeen_ = seen;
  // Moves all the damage into region_ and empties the object; while it stayed non-empty, the
  // server would send no further notify.
  xcb_damage_subtract(x_.connection, damage_, XCB_NONE, region_);
  pending_ = xcb_xfixes_fetch_region(x_.connection, region_).sequence;
}

bool DamageTracker::collect(std::vector<xcb_rectangle_t>& changed) {
  changed.clear();
  if (!pending_) return true;
  xcb_generic_error_t* e = nullptr;
  Reply<xcb_xfixes_fetch_region_reply_t> reply(
      xcb_xfixes_fetch_region_reply(x_.connection, xcb_xfixes_fetch_region_cookie_t{pending_}, &e));
  Reply<xcb_generic_error_t> error(e);
  // Cleared before the reply is checked, so that a failed fetch does not block later requests.
  pending_ = 0;
  if (!reply) return false;
  const xcb_rectangle_t* rectangles = xcb_xfixes_fetch_region_rectangles(reply.get());
  changed.assign(rectangles, rectangles + xcb_xfixes_fetch_region_rectangles_length(reply.get()));
  return true;
}

}  // namespace ovc::platform::x11
