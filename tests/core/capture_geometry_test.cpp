/*
 * Checks how a display is chosen from a list, how a size is fitted within limits and how a frame
 * rate is bounded. The first two are parameterized: each table row becomes a test of its own, and
 * PrintTo supplies the text that describes the row. The frame rates run through a plain loop
 * instead. The cases share no state, so rows can be added or reordered freely.
 */
#include "stream/capture_geometry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace ovc {
namespace {

using DisplayList = std::vector<std::shared_ptr<const platform::Display>>;

// Each ID gets its own object, duplicates included, so that comparing pointers can tell two
// displays with equal IDs apart.
DisplayList displaysWithIDs(const std::vector<uint32_t>& ids) {
  DisplayList list;
  for (uint32_t id : ids) {
    platform::Display display;
    display.displayID = id;
    display.width = 1920;
    display.height = 1080;
    list.push_back(std::make_shared<const platform::Display>(display));
  }
  return list;
}

struct SelectCase {
  const char* name;
  std::vector<uint32_t> ids;
  int32_t request;
  int chosen;  // index into ids
};
void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.name; }

class SelectDisplay : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectDisplay, ChoosesTheMatchingOrTheFirstDisplay) {
  const SelectCase& c = GetParam();
  const DisplayList list = displaysWithIDs(c.ids);
  // This compares shared pointers, so the very object must match, not just its ID: for {5, 7, 6,
  // 7} and request 7, the display at index 1 passes and the one at index 3 would fail.
  EXPECT_EQ(selectDisplay(c.request, list), list.at(c.chosen));
}

// Cast to int32_t this becomes -2147483647, so asking for it falls under the rule that negative
// requests take the first display.
constexpr uint32_t kHighID = 0x80000001u;  // 2^31 + 1: negative as a request

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, SelectDisplay,
    ::testing::Values(
        SelectCase{"ZeroTakesTheFirstEvenBeforeALaterZeroID", {5, 0}, 0, 0},
        SelectCase{"NegativeTakesTheFirst", {5, 7}, -1, 0},
        SelectCase{"MostNegativeTakesTheFirst", {5, 7}, std::numeric_limits<int32_t>::min(), 0},
        SelectCase{"MatchesTheThird", {5, 6, 7}, 7, 2},
        SelectCase{"FirstOfTwoEqualIDsWins", {5, 7, 6, 7}, 7, 1},
        SelectCase{"FirstAndThirdEqualTakesTheFirst", {7, 6, 7}, 7, 0},
        SelectCase{"UnknownIDTakesTheFirst", {5, 6}, 9, 0},
        SelectCase{"LargestPositiveIDMatches", {5, 0x7FFFFFFFu}, 0x7FFFFFFF, 1},
        SelectCase{"HighIDIsNotRequestable", {5, kHighID}, static_cast<int32_t>(kHighID), 0},
        SelectCase{"HighIDOnlyAsTheFirst", {kHighID, 5}, static_cast<int32_t>(kHighID), 0},
        SelectCase{"SingleDisplay", {3}, 3, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a first display to fall back on, the result is null for default requests and for
// specific IDs alike.
TEST(SelectDisplayEmpty, AnEmptyListYieldsNoneForEveryRequest) {
  for (int32_t request : {0, -1, 1, 5, std::numeric_limits<int32_t>::max()}) {
    EXPECT_EQ(selectDisplay(request, {}), nullptr) << "request " << request;
  }
}

struct FitCase {
  int64_t width, height;
  int32_t maxWidth, maxHeight;
  int64_t expectedWidth, expectedHeight;
};
void PrintTo(const FitCase& c, std::ostream* os) {
  *os << c.width << "x" << c.height << " within " << c.maxWidth << "x" << c.maxHeight;
}

class FitOutputSize : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitOutputSize, MatchesTheWorkedExampleExactly) {
  const FitCase& c = GetParam();
  const OutputSize size = fitOutputSize(c.width, c.height, c.maxWidth, c.maxHeight);
  EXPECT_EQ(size.width, c.expectedWidth);
  EXPECT_EQ(size.height, c.expectedHeight);
}

// The width limit applies first, and the height limit then works on the truncated result:
// 3024x1964 becomes 1920x1246, and 1920 * 1080 / 1246 gives 1664. Limits of zero or less do not
// constrain, a size is not enlarged to reach a limit, and neither side drops below 1.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, FitOutputSize,
    ::testing::Values(
        FitCase{2880, 1800, 1920, 0, 1920, 1200}, FitCase{1920, 1080, 1280, 720, 1280, 720},
        FitCase{1920, 1080, 0, 720, 1280, 720}, FitCase{2880, 1800, 1920, 1080, 1728, 1080},
        // Truncation, not rounding: the products fall just below an integer.
        FitCase{2560, 1440, 1792, 0, 1792, 1007}, FitCase{2880, 1800, 0, 1260, 2015, 1260},
        FitCase{1152, 648, 880, 0, 880, 494},
        // Two steps, not one common factor (which would give 1662).
        FitCase{3024, 1964, 1920, 1080, 1664, 1080}, FitCase{3840, 2160, 1920, 1000, 1777, 1000},
        FitCase{1080, 1920, 1280, 720, 405, 720}, FitCase{1920, 1080, 1919, 0, 1919, 1079},
        FitCase{1920, 1080, 3840, 2160, 1920, 1080}, FitCase{1920, 1080, 0, 0, 1920, 1080},
        FitCase{1920, 1080, -1, -5, 1920, 1080}, FitCase{1920, 1080, 1, 1, 1, 1},
        FitCase{10000, 1, 100, 0, 100, 1}, FitCase{1, 1, 1920, 1080, 1, 1},
        FitCase{0, -5, 1920, 1080, 1, 1}));

INSTANTIATE_TEST_SUITE_P(
    Edges, FitOutputSize,
    ::testing::Values(FitCase{1920, 1080, 1920, 1080, 1920, 1080},  // equal limits: unscaled
                      FitCase{1920, 1080, 1920, 0, 1920, 1080},
                      FitCase{1920, 1080, 0, 1080, 1920, 1080},
                      FitCase{1, 10000, 0, 100, 1, 100},  // width raised to 1, not 0
                      FitCase{-3, 1080, 0, 540, 1, 540},  // a negative width counts as 1
                      FitCase{1, 1, std::numeric_limits<int32_t>::min(),
                              std::numeric_limits<int32_t>::min(), 1, 1}));

// The rows sit on both sides of each bound (0, 1, 2 and 29, 30, 31), so a limit shifted by one
// fails, and the extremes of int32_t show that nothing wraps.
TEST(ClampFrameRate, BoundsEveryRequestToOneThroughThirty) {
  const struct {
    int32_t fps;
    int32_t rate;
  } cases[] = {{std::numeric_limits<int32_t>::min(), 1},
               {-1, 1},
               {0, 1},
               {1, 1},
               {2, 2},
               {24, 24},
               {29, 29},
               {30, 30},
               {31, 30},
               {60, 30},
               {120, 30},
               {std::numeric_limits<int32_t>::max(), 30}};
  for (const auto& c : cases) EXPECT_EQ(clampFrameRate(c.fps), c.rate) << "fps " << c.fps;
}

}  // namespace
}  // namespace ovc
