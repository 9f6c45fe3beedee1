#include "options.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace ovc::grab {
namespace {

ParsedOptions parse(std::vector<std::string_view> args) { return parseOptions(args); }

TEST(OptionsTest, ReadsEveryOptionInBothSpellings) {
  const ParsedOptions p = parse({"--display", "545", "--max-width=1280", "--max-height", "720",
                                 "--fps=12", "--seconds", "2.5", "--png", "out.png", "--raw"});
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.options.displayID, 545);
  EXPECT_EQ(p.options.maxWidth, 1280);
  EXPECT_EQ(p.options.maxHeight, 720);
  EXPECT_EQ(p.options.fps, 12);
  EXPECT_EQ(p.options.seconds, 2.5);
  EXPECT_FALSE(p.options.frames);
  EXPECT_EQ(p.options.pngPath, "out.png");
  EXPECT_TRUE(p.options.raw);
  EXPECT_FALSE(p.options.list);
}

TEST(OptionsTest, DefaultsCaptureTheFirstDisplayUnboundedAt30Fps) {
  const ParsedOptions p = parse({});
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.options.displayID, 0);
  EXPECT_EQ(p.options.maxWidth, 0);
  EXPECT_EQ(p.options.maxHeight, 0);
  EXPECT_EQ(p.options.fps, 30);
  EXPECT_FALSE(p.options.seconds);
  EXPECT_FALSE(p.options.frames);
  EXPECT_FALSE(p.options.raw);
}

TEST(OptionsTest, FramesAndListAndHelp) {
  EXPECT_EQ(parse({"--frames", "5"}).options.frames, 5);
  EXPECT_TRUE(parse({"--list"}).options.list);
  EXPECT_TRUE(parse({"--help"}).options.help);
  // A value that looks like an option is still the value of the one before it.
  EXPECT_EQ(parse({"--png", "--raw"}).options.pngPath, "--raw");
}

TEST(OptionsTest, RefusesBadArguments) {
  const std::vector<std::vector<std::string_view>> cases = {
      {"--bogus"},
      {"capture"},
      {"--fps"},                      // value missing
      {"--fps", "0"},                 // no rate at all
      {"--fps", "-3"},
      {"--fps", "30x"},               // trailing garbage
      {"--fps", ""},
      {"--max-width", "-1"},
      {"--max-height", "2147483648"},  // beyond int32
      {"--display", "abc"},
      {"--frames", "0"},
      {"--frames", "1.5"},
      {"--seconds", "0"},
      {"--seconds", "-1"},
      {"--seconds", "nan"},
      {"--seconds", "1e400"},
      {"--seconds", "2", "--frames", "3"},  // one or the other
      {"--png", ""},
      {"--raw=yes"},
      {"--list", "--fps", "10"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (auto a : args) shown += "[" + std::string(a) + "]";
    EXPECT_NE(parse(args).error, "") << shown;
  }
}

}  // namespace
}  // namespace ovc::grab
