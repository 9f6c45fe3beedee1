// The summary line: its average must not be fooled by the first frame, which
// comes as soon as the stream is up rather than on the capture's pace.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "progress.h"

namespace ovc::grab {
namespace {

using std::chrono::milliseconds;

// The counts after frames arrived at these times (ms after the first), with
// the summary taken at the last one.
std::string summaryOf(const std::vector<int>& arrivals) {
  const Clock::time_point start{};
  FrameCounts c;
  c.width = 640;
  c.height = 480;
  for (int ms : arrivals) {
    const Clock::time_point t = start + milliseconds(ms);
    ++c.received;
    if (!c.first) {
      c.first = t;
    } else if (!c.second) {
      c.second = t;
    }
    c.last = t;
  }
  return summaryLine(c, c.last.value_or(start));
}

TEST(SummaryTest, AveragesWholeIntervalsFromTheSecondFrameOn) {
  EXPECT_EQ(summaryOf({}), "no frame received");
  EXPECT_EQ(summaryOf({0}), "1 frame received in 0.00 s, 640x480");
  // One short first interval alone would claim 38 fps.
  EXPECT_EQ(summaryOf({0, 26}), "2 frames received in 0.03 s, 640x480");
  EXPECT_EQ(summaryOf({0, 26, 59, 93}), "4 frames received in 0.09 s, 29.9 fps average, 640x480");
  std::vector<int> steady{0};
  for (int i = 0; i < 90; ++i) steady.push_back(26 + i * 1000 / 30);
  EXPECT_EQ(summaryOf(steady), "91 frames received in 2.99 s, 30.0 fps average, 640x480");
}

}  // namespace
}  // namespace ovc::grab
