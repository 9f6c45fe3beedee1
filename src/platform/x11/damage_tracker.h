#pragma once

// What changed on the screen since the last look: a DAMAGE object of this
// stream's own on the root window, emptied into an XFixes region at each look.
// The server's DamageNotify (one per damage object going from empty to not
// empty) says whether looking is worth a request; the events are counted by
// the shared connection, so streams on one connection need no hand-out of
// events: each empties its own object.

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdint>
#include <vector>

#include "platform/x11/monitor_list.h"
#include "platform/x11/x11_connection.h"

namespace ovc::platform::x11 {

class DamageTracker {
 public:
  // Negotiates DAMAGE and XFixes regions once; without them nothing is
  // tracked and every frame is grabbed whole.
  explicit DamageTracker(const Connection& x);
  ~DamageTracker();
  DamageTracker(const DamageTracker&) = delete;
  DamageTracker& operator=(const DamageTracker&) = delete;

  bool available() const { return damage_ != 0; }
  // The server has reported a change since the last request().
  bool wanted();

  // Asks for the region changed since the last request, when the server has
  // reported a change meanwhile; travels with the frame's other requests.
  void request();
  // The same in two halves, so that a grab can use the change before it is
  // fetched: clipTo() takes the change out of the damage object and makes a
  // region of the server's the part of `bounds` (root coordinates) that
  // changed or lies in `stale`, widened to whole rows of `bounds`; fetch(),
  // sent after the grab, asks for the change, so that one answer says both
  // what changed and that the grab is done.
  xcb_xfixes_region_t clipTo(const ScreenArea& bounds, const std::vector<xcb_rectangle_t>& stale);
  void fetch();
  // The answer of request() or fetch(), in root coordinates; empty when
  // nothing changed. False when the answer failed, or the server refused a
  // step of clipTo(): the caller then counts everything as changed.
  bool collect(std::vector<xcb_rectangle_t>& changed);

 private:
  bool take();  // the change into region_, when the server reported one

  const Connection& x_;
  uint32_t damage_ = 0;
  xcb_xfixes_region_t region_ = 0;
  bool taken_ = false;                        // region_ holds a change not fetched yet
  xcb_xfixes_region_t clip_ = 0;              // made on the first clipTo()
  xcb_xfixes_region_t bounds_ = 0;            // the same
  std::vector<xcb_void_cookie_t> clipSteps_;  // checked with the answer
  uint8_t notifyEvent_ = 0;
  uint64_t notifiesSeen_ = 0;
  unsigned int pending_ = 0;  // the fetch in flight, 0 for none
};

}  // namespace ovc::platform::x11
