#pragma once

// The pace of a stream: its minimum frame interval as a duration, and a pacer
// on the monotonic clock.

#include <chrono>

#include "platform/service/frame_time.h"

namespace ovc::platform::frames {

using Clock = std::chrono::steady_clock;

// Without a minimum interval a stream still keeps to a sane rate.
constexpr auto kDefaultFrameInterval = std::chrono::nanoseconds(1'000'000'000 / 60);

std::chrono::nanoseconds frameInterval(FrameTime minimumInterval);

// The grid of slots every pace keeps: after a frame at `now` for the slot
// `slot`, the next slot is an interval on, so that the rate does not drift
// with the time a frame takes; a frame late by more than an interval starts
// the grid again from `now`, so that late frames do not pile up.
inline Clock::time_point slotAfter(Clock::time_point slot, Clock::time_point now,
                                   std::chrono::nanoseconds interval) {
  return now - slot > interval ? now + interval : slot + interval;
}

// For frames that arrive when the producer sends them: admits one per interval.
// Slots lie on a grid of absolute deadlines, so that a producer just faster
// than the rate is not cut down to every other frame; a frame late by more
// than an interval starts the grid again.
class FramePacer {
 public:
  explicit FramePacer(FrameTime minimumInterval) : interval_(frameInterval(minimumInterval)) {}

  bool admit(Clock::time_point now);
  // The first time at which admit() says yes.
  Clock::time_point nextSlot() const { return next_ - slack(); }

 private:
  // A producer at exactly the rate jitters around its deadlines.
  std::chrono::nanoseconds slack() const { return interval_ / 8; }

  std::chrono::nanoseconds interval_;
  Clock::time_point next_{};
};

}  // namespace ovc::platform::frames
