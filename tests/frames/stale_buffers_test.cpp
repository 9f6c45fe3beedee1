// The rows each pool buffer lacks, and whether the host has seen every change.
#include "platform/frames/stale_buffers.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using ovc::platform::frames::ChangedRows;
using ovc::platform::frames::RowRun;
using ovc::platform::frames::StaleBuffers;

// Turns the runs into pairs of first row and row count, not first and last, so that they can be
// compared with a literal list.
std::vector<std::pair<int, int>> runsOf(const ChangedRows& rows) {
  std::vector<RowRun> runs;
  rows.runs(0, runs);
  std::vector<std::pair<int, int>> out;
  for (const RowRun& run : runs) out.emplace_back(run.first, run.count);
  return out;
}

using Runs = std::vector<std::pair<int, int>>;

// A frame filled from buffer 0 while buffer 1 stays with the host.
TEST(StaleBuffers, ABufferKeepsEveryChangeItMissedUntilItIsFilled) {
  StaleBuffers stale;
  stale.assign(2, 10);
  EXPECT_TRUE(stale.undelivered());  // the first frame is a change
  EXPECT_EQ(runsOf(stale.of(0)), (Runs{{0, 10}}));

  // Clearing a buffer's rows stands for having filled it. Delivery is tracked separately, so
  // delivered() leaves the rows buffer 1 lacks untouched.
  stale.of(0).clear();
  stale.delivered();
  EXPECT_FALSE(stale.undelivered());
  EXPECT_EQ(runsOf(stale.of(1)), (Runs{{0, 10}}));  // never filled: still wholly behind

  stale.mark(2, 3);
  EXPECT_TRUE(stale.undelivered());
  stale.of(1).clear();
  stale.delivered();
  // Rows 8 to 12 are asked for but the frame has ten, so only 8 and 9 are marked. Buffer 0 still
  // lacks rows 2 to 4 from the earlier change, while buffer 1 was cleared after it.
  stale.mark(8, 5);  // clipped to the frame
  EXPECT_EQ(runsOf(stale.of(0)), (Runs{{2, 3}, {8, 2}}));
  EXPECT_EQ(runsOf(stale.of(1)), (Runs{{8, 2}}));
}

TEST(StaleBuffers, WhatCountsAsAChange) {
  struct Case {
    const char* name;
    void (*change)(StaleBuffers&);
    bool undelivered;
    Runs rowsOfBuffer0;
  };
  const Case cases[] = {
      {"an empty set of rows",
       [](StaleBuffers& s) {
         // The set is cleared explicitly first, so that it holds just the rows the case marks.
         ChangedRows none(10);
         none.clear();
         s.mark(none);
       },
       false,
       {}},
      {"a set of rows",
       [](StaleBuffers& s) {
         ChangedRows some(10);
         some.clear();
         some.mark(4, 1);
         s.mark(some);
       },
       true,
       {{4, 1}}},
      {"a change kept elsewhere", [](StaleBuffers& s) { s.noteChange(); }, true, {}},
      {"every row", [](StaleBuffers& s) { s.markAll(); }, true, {{0, 10}}},
      {"a new size", [](StaleBuffers& s) { s.reset(6); }, true, {{0, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StaleBuffers stale;
    stale.assign(2, 10);
    // Both buffers are brought up to date and the first frame is delivered before the change.
    // Without this the initial state, wholly stale and undelivered, would hide what the case
    // itself does.
    stale.of(0).clear();
    stale.of(1).clear();
    stale.delivered();
    c.change(stale);
    EXPECT_EQ(stale.undelivered(), c.undelivered);
    EXPECT_EQ(runsOf(stale.of(0)), c.rowsOfBuffer0);
  }
}

}  // namespace
