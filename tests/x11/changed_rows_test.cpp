// The bookkeeping of what a frame lacks: marked rectangles come back as the
// fewest rectangles worth a request each, covering every marked pixel.

#include "platform/x11/changed_rows.h"

#include <gtest/gtest.h>

#include <vector>

namespace ovc::platform::x11 {
namespace {

struct Marks {
  const char* name;
  std::vector<RowRun> marked;    // as rectangles: first, count, left, width
  std::vector<RowRun> expected;  // what runs() gives with a cost of 100 pixels
  friend void PrintTo(const Marks& m, std::ostream* out) { *out << m.name; }
};

}  // namespace

void PrintTo(const RowRun& r, std::ostream* out) {
  *out << r.width << "x" << r.count << "+" << r.left << "+" << r.first;
}

namespace {

class Runs : public ::testing::TestWithParam<Marks> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, Runs,
    ::testing::Values(
        Marks{"OneRectangleKeepsItsWidth", {{10, 5, 30, 20}}, {{10, 5, 30, 20}}},
        // Overlapping marks make one span per row: their union.
        Marks{"OverlapsBecomeTheirUnion", {{0, 4, 0, 10}, {2, 4, 5, 10}}, {{0, 6, 0, 15}}},
        // Two windows far apart on the same rows: one rectangle would take
        // the whole width between them; rows keep one span, so they join.
        Marks{"SideBySideShareTheirRows", {{0, 2, 0, 10}, {0, 2, 180, 10}}, {{0, 2, 0, 190}}},
        // A gap of two rows of 10 pixels costs less than a request.
        Marks{"CloseRowsJoin", {{0, 3, 0, 10}, {5, 3, 0, 10}}, {{0, 8, 0, 10}}},
        // 50 empty rows of 10 pixels cost more.
        Marks{"FarRowsStayApart", {{0, 3, 0, 10}, {53, 3, 0, 10}}, {{0, 3, 0, 10}, {53, 3, 0, 10}}},
        // Joining a narrow run with a wide one would grab a wide empty corner.
        Marks{"WidthsTooUnlikeStayApart",
              {{0, 10, 0, 10}, {10, 10, 0, 200}},
              {{0, 10, 0, 10}, {10, 10, 0, 200}}},
        Marks{"ClippedToTheFrame",
              {{-5, 10, -5, 500}, {95, 20, 150, 100}},
              {{0, 5, 0, 200}, {95, 5, 150, 50}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(Runs, CoverWhatWasMarkedInTheFewestWorthwhileRectangles) {
  ChangedRows rows(100, 200);
  rows.clear();
  for (const RowRun& r : GetParam().marked) rows.mark(r.first, r.count, r.left, r.width);
  std::vector<RowRun> runs;
  rows.runs(100, runs);
  EXPECT_EQ(runs, GetParam().expected);
}

TEST(ChangedRows, MarkingAnotherSetTakesItsSpansOrItsWholeRows) {
  ChangedRows cursor(10, 50);
  cursor.clear();
  cursor.mark(2, 3, 20, 5);
  ChangedRows frame(10, 50);
  frame.clear();
  frame.mark(cursor);
  std::vector<RowRun> runs;
  frame.runs(0, runs);
  EXPECT_EQ(runs, (std::vector<RowRun>{{2, 3, 20, 5}}));
  frame.mark(cursor, true);
  frame.runs(0, runs);
  EXPECT_EQ(runs, (std::vector<RowRun>{{2, 3, 0, 50}}));
  EXPECT_FALSE(frame.all());
  frame.markAll();
  frame.runs(0, runs);
  EXPECT_EQ(runs, (std::vector<RowRun>{{0, 10, 0, 50}}));
  EXPECT_TRUE(frame.all());
}

}  // namespace
}  // namespace ovc::platform::x11
