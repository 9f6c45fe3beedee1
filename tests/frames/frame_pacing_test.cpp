// Frames pushed by a producer are let through at most once per interval, on a
// grid of deadlines, so that a producer near the rate keeps its rate.

#include "platform/frames/frame_pacing.h"

#include <gtest/gtest.h>

#include <vector>

namespace ovc::platform::frames {
namespace {

using namespace std::chrono_literals;

// Gives a FramePacer computed arrival times, so nothing sleeps, and checks which frames it admits.
// The first test runs a table of cases through one loop; the second asks for the next slot and
// checks admission just before it and at it.
struct Case {
  const char* what;
  FrameTime interval;
  std::vector<int> arrivalsMs;
  // Answers arrivalsMs entry by entry. The loop is bounded by arrivalsMs alone, so this must be no
  // shorter.
  std::vector<bool> admitted;
};

TEST(FramePacer, AdmitsOneFramePerIntervalOnAGridOfDeadlines) {
  const FrameTime tenPerSecond = makeFrameTime(1, 10);
  // A frame may come slightly ahead of its deadline: in the 95 ms case 190 passes, 10 ms before
  // 200, while 285 is 15 ms before 300 and is dropped.
  const std::vector<Case> cases = {
      {"the first frame always", tenPerSecond, {0}, {true}},
      {"early ones are dropped",
       tenPerSecond,
       {0, 30, 60, 99, 130},
       {true, false, false, true, false}},
      {"a producer at the rate, with jitter, keeps it",
       tenPerSecond,
       {0, 103, 198, 305, 399},
       {true, true, true, true, true}},
      {"a producer a little faster loses only what is over the rate",
       tenPerSecond,
       {0, 95, 190, 285, 380},
       {true, true, true, false, true}},
      {"twice the rate is halved",
       tenPerSecond,
       {0, 50, 100, 150, 200, 250},
       {true, false, true, false, true, false}},
      {"after a pause the grid starts again",
       tenPerSecond,
       {0, 1000, 1050, 1100},
       {true, true, false, true}},
      {"no minimum interval keeps to 60 per second",
       FrameTime{},
       {0, 10, 17, 33},
       {true, false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Admissions change the pacer's state, so each case starts with a new one.
    FramePacer pacer(c.interval);
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < c.arrivalsMs.size(); ++i) {
      EXPECT_EQ(pacer.admit(start + std::chrono::milliseconds(c.arrivalsMs[i])), c.admitted[i])
          << "frame at " << c.arrivalsMs[i] << " ms";
    }
  }
}

TEST(FramePacer, TheNextSlotIsWhenAFrameIsAdmittedAgain) {
  FramePacer pacer(makeFrameTime(1, 10));
  const Clock::time_point start = Clock::now();
  ASSERT_TRUE(pacer.admit(start));
  const Clock::time_point slot = pacer.nextSlot();
  EXPECT_GT(slot, start + 50ms);
  EXPECT_LE(slot, start + 100ms);
  // The refusal must not move the slot, or the next line would fail.
  EXPECT_FALSE(pacer.admit(slot - 1ms));
  EXPECT_TRUE(pacer.admit(slot));
}

}  // namespace
}  // namespace ovc::platform::frames
