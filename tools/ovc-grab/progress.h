#pragma once

#include <cstdio>
#include <deque>
#include <string>
#include <utility>

#include "frame_sink.h"

namespace ovc::grab {

// The live line on a terminal: frames, the rate of the last second, frame size.
class ProgressLine {
 public:
  explicit ProgressLine(std::FILE* terminal) : out_(terminal) {}

  // Redraws the line when it is due (a few times per second).
  void update(Clock::time_point now, const FrameCounts& counts);
  // Removes the line, so that what follows starts on a clean one.
  void clear();

 private:
  std::FILE* out_;
  Clock::time_point nextDraw_{};
  std::deque<std::pair<Clock::time_point, int64_t>> samples_;  // (time, frames received)
  bool drawn_ = false;
};

// One line: frames received, seconds since the first frame, the average rate
// (from three frames on), size as delivered, and the dropped frames if any.
std::string summaryLine(const FrameCounts& counts, Clock::time_point end);

}  // namespace ovc::grab
