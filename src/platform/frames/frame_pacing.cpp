#include "platform/frames/frame_pacing.h"

namespace ovc::platform::frames {

std::chrono::nanoseconds frameInterval(FrameTime minimumInterval) {
  const FrameTime& t = minimumInterval;
  if (t.value <= 0 || t.timescale <= 0) return kDefaultFrameInterval;
  // Multiplying first keeps the fraction: 1/60 gives 16666666, not 0.
  return std::chrono::nanoseconds(t.value * 1'000'000'000 / t.timescale);
}

bool FramePacer::admit(Clock::time_point now) {
  if (now + slack() < next_) return false;
  next_ = slotAfter(next_, now, interval_);
  return true;
}

}  // namespace ovc::platform::frames
