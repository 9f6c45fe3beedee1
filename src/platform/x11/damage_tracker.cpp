/*
 * Collects what changed on the root window in a region on the server and brings its rectangles
 * back. Counted damage events tell take() whether there is anything to move into region_; fetch()
 * then asks for the rectangles and collect() reads them. clipTo() shares the same take(), so a
 * fetch() after it reports the damage that went into the clip. One answer is in flight at a time:
 * until collect() has run, new damage stays on the server.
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
  // At this level the server reports only the step from empty to non-empty, so further events
  // depend on take() emptying the damage again.
  xcb_damage_create(c, damage_, x.screen->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
}

DamageTracker::~DamageTracker() {
  xcb_connection_t* c = x_.connection;
  if (!damage_ || xcb_connection_has_error(c)) return;
  xcb_damage_destroy(c, damage_);
  xcb_xfixes_destroy_region(c, region_);
  if (clip_) xcb_xfixes_destroy_region(c, clip_);
  if (bounds_) xcb_xfixes_destroy_region(c, bounds_);
}

bool DamageTracker::wanted() {
  return damage_ && !pending_ && x_.shared->eventsReceived({notifyEvent_}) != notifiesSeen_;
}

bool DamageTracker::take() {
  if (!damage_ || pending_ || taken_) return taken_;
  // Counted before the subtract is sent: an event that comes in later still differs from the
  // stored count and leads to another take.
  const uint64_t seen = x_.shared->eventsReceived({notifyEvent_});
  if (seen == notifiesSeen_) return false;  // no damage object of this connection became non-empty
  notifiesSeen_ = seen;
  // Empties the damage object into region_, replacing what was there. That is why a take not yet
  // fetched returns early above: a second subtract would lose the first one's rectangles.
  xcb_damage_subtract(x_.connection, damage_, XCB_NONE, region_);
  taken_ = true;
  return true;
}

void DamageTracker::fetch() {
  if (!taken_) return;
  taken_ = false;
  pending_ = xcb_xfixes_fetch_region(x_.connection, region_).sequence;
}

void DamageTracker::request() {
  take();
  fetch();
}

xcb_xfixes_region_t DamageTracker::clipTo(const ScreenArea& bounds,
                                          const std::vector<xcb_rectangle_t>& stale) {
  xcb_connection_t* c = x_.connection;
  if (!clip_) {
    clip_ = xcb_generate_id(c);
    xcb_xfixes_create_region(c, clip_, 0, nullptr);
    bounds_ = xcb_generate_id(c);
    xcb_xfixes_create_region(c, bounds_, 0, nullptr);
  }
  const xcb_rectangle_t area{static_cast<int16_t>(bounds.x), static_cast<int16_t>(bounds.y),
                             static_cast<uint16_t>(bounds.width),
                             static_cast<uint16_t>(bounds.height)};
  clipSteps_.clear();
  clipSteps_.push_back(xcb_xfixes_set_region_checked(c, bounds_, 1, &area));
  clipSteps_.push_back(
      xcb_xfixes_set_region_checked(c, clip_, static_cast<uint32_t>(stale.size()), stale.data()));
  if (take()) clipSteps_.push_back(xcb_xfixes_union_region_checked(c, clip_, region_, clip_));
  // Cut to the bounds before widening, or damage beside them would pull in rows where nothing
  // inside changed.
  clipSteps_.push_back(xcb_xfixes_intersect_region_checked(c, clip_, bounds_, clip_));
  // Whole rows cost the server less than the rectangles they hold.
  const auto across = static_cast<uint16_t>(bounds.width);
  // Widening by the full width both ways covers the row wherever the change lies: with bounds from
  // 100 to 900, a change from 300 to 350 becomes -500 to 1150. The result may thus reach past the
  // bounds sideways.
  clipSteps_.push_back(xcb_xfixes_expand_region_checked(c, clip_, clip_, across, across, 0, 0));
  return clip_;
}

bool DamageTracker::collect(std::vector<xcb_rectangle_t>& changed) {
  changed.clear();
  // The answer below comes after these steps: checking them costs no round trip.
  bool clipped = true;
  for (const xcb_void_cookie_t step : clipSteps_) {
    Reply<xcb_generic_error_t> error(xcb_request_check(x_.connection, step));
    clipped = clipped && !error;
  }
  clipSteps_.clear();
  if (!pending_) return clipped;
  xcb_generic_error_t* e = nullptr;
  Reply<xcb_xfixes_fetch_region_reply_t> reply(
      xcb_xfixes_fetch_region_reply(x_.connection, xcb_xfixes_fetch_region_cookie_t{pending_}, &e));
  Reply<xcb_generic_error_t> error(e);
  pending_ = 0;
  // The damage was already subtracted, so these changes will not be reported again; false is the
  // only sign that the empty list does not mean an unchanged screen.
  if (!reply) return false;
  const xcb_rectangle_t* rectangles = xcb_xfixes_fetch_region_rectangles(reply.get());
  changed.assign(rectangles, rectangles + xcb_xfixes_fetch_region_rectangles_length(reply.get()));
  return clipped;
}

}  // namespace ovc::platform::x11
