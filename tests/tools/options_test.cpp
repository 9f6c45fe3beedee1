/*
 * Checks how command-line arguments turn into capture options or a one-line error. Each test hands
 * its arguments to parse(), which builds an argv and runs parseOptions on it, then reads the
 * options or the error of the result. An empty error means the arguments were accepted. The
 * refusals are tables of argument lists, and shown() prints the list that failed beside the
 * mismatch.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovc::grab {
namespace {

// Parses the arguments as if given after the program name.
ParsedOptions parse(std::vector<std::string> args) {
  // The program name goes in before any pointer is taken: an insert after that could move the
  // strings and leave argv pointing at freed memory.
  args.insert(args.begin(), "ovc-grab");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // Ends argv as main's ends. The count passed on leaves this entry out: parse({"--raw"}) gives a
  // count of 2 and three pointers.
  argv.push_back(nullptr);
  return parseOptions(int(args.size()), argv.data());
}

std::string shown(const std::vector<std::string>& args) {
  std::string text;
  // The brackets keep empty arguments visible: {"--fps", ""} prints as [--fps][].
  for (const auto& a : args) text += "[" + a + "]";
  return text;
}

TEST(OptionsTest, ReadsEveryOptionInBothSpellings) {
  const ParsedOptions p = parse({"--display", "545", "--max-width=1280", "--max-height", "720",
                                 "--fps=12", "--seconds", "2.5", "--png", "out.png", "--raw"});
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.options.displayID, 545);
  EXPECT_EQ(p.options.maxWidth, 1280);
  EXPECT_EQ(p.options.maxHeight, 720);
  EXPECT_EQ(p.options.fps, 12);
  // 2.5 has an exact binary form, so plain equality needs no tolerance.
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
  EXPECT_FALSE(p.options.version);
}

TEST(OptionsTest, FramesListHelpAndVersion) {
  EXPECT_EQ(parse({"--frames", "5"}).options.frames, 5);
  EXPECT_TRUE(parse({"--list"}).options.list);
  EXPECT_TRUE(parse({"--help"}).options.help);
  EXPECT_TRUE(parse({"-h"}).options.help);
  EXPECT_TRUE(parse({"--version"}).options.version);
  // A value that looks like an option is still the value of the one before it.
  EXPECT_EQ(parse({"--png", "--raw"}).options.pngPath, "--raw");
}

TEST(OptionsTest, WhatGoesToStdout) {
  const ParsedOptions constant = parse({"--raw"});
  EXPECT_FALSE(constant.options.variableRate);
  EXPECT_TRUE(writesToStdout(constant.options));
  EXPECT_TRUE(parse({"--raw", "--variable-rate"}).options.variableRate);
  const ParsedOptions png = parse({"--png", "-"});
  ASSERT_EQ(png.error, "");
  EXPECT_TRUE(writesToStdout(png.options));
  // Only a bare - stands for stdout; ./- is a path to a file of that name.
  EXPECT_FALSE(writesToStdout(parse({"--png", "./-"}).options));
}

TEST(OptionsTest, TakesUnambiguousAbbreviationsAndTheEndOfOptions) {
  // --max-w is just long enough to part --max-width from --max-height, and --fp to part --fps from
  // --frames. The closing -- is consumed and is no argument itself.
  const ParsedOptions p = parse({"--disp=7", "--max-w", "640", "--fp", "5", "--pn=a.png", "--"});
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.options.displayID, 7);
  EXPECT_EQ(p.options.maxWidth, 640);
  EXPECT_EQ(p.options.fps, 5);
  EXPECT_EQ(p.options.pngPath, "a.png");
  // A full name wins over the longer names it begins.
  EXPECT_TRUE(parse({"--vers"}).options.version);
  EXPECT_TRUE(parse({"--l"}).options.list);
}

TEST(OptionsTest, NamesWhatIsWrongInOneLine) {
  // Errors are compared whole, so their wording and the order of the ambiguous candidates count
  // too. The last case breaks two rules, as --variable-rate also lacks --raw, and pins that the
  // complaint about --list comes first.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--bogus=1"}, "unknown option '--bogus=1'"},
      {{"-x"}, "unknown option '-x'"},
      {{"capture"}, "unexpected argument 'capture'"},
      {{"--frames", "2", "--", "x"}, "unexpected argument 'x'"},
      {{"--fps"}, "--fps needs a value"},
      {{"--max", "5"}, "--max is ambiguous: --max-width, --max-height"},
      {{"--f=5"}, "--f is ambiguous: --fps, --frames"},
      {{"--raw=yes"}, "--raw takes no value"},
      {{"--help=me"}, "--help takes no value"},
      {{"--fps", "0"}, "--fps wants a whole number from 1, not '0'"},
      {{"--display", "abc"}, "--display wants a whole number from 0, not 'abc'"},
      {{"--png="}, "--png needs a file name"},
      {{"--seconds", "2", "--frames", "3"}, "--seconds and --frames exclude each other"},
      {{"--list", "--fps", "10"}, "--list takes no capture options"},
      {{"--variable-rate"}, "--variable-rate goes with --raw"},
      {{"--raw", "--png", "-"}, "--raw and --png - would both write to stdout"},
      {{"--list", "--variable-rate"}, "--list takes no capture options"},
  };
  for (const auto& [args, error] : cases) EXPECT_EQ(parse(args).error, error) << shown(args);
}

TEST(OptionsTest, RefusesValuesOutOfRange) {
  // 2147483648 is one more than int32 holds, and 1e400 lies beyond a double's largest value, about
  // 1.8e308. Comparisons with nan are false, so a check for seconds <= 0 alone would let it
  // through.
  const std::vector<std::vector<std::string>> cases = {
      {"--fps", "-3"},     {"--fps", "30x"},  // trailing garbage
      {"--fps", ""},       {"--max-width", "-1"}, {"--max-height", "2147483648"},  // beyond int32
      {"--frames", "0"},   {"--frames", "1.5"},   {"--seconds", "0"},
      {"--seconds", "-1"}, {"--seconds", "nan"},  {"--seconds", "1e400"},
  };
  for (const auto& args : cases) EXPECT_NE(parse(args).error, "") << shown(args);
}

}  // namespace
}  // namespace ovc::grab
