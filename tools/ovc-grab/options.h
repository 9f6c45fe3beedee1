#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ovc::grab {

// The library captures at 1 to 30 frames per second.
inline constexpr int32_t kMaxFps = 30;

struct Options {
  int32_t displayID = 0;  // 0: the first display
  int32_t maxWidth = 0;   // 0: no bound
  int32_t maxHeight = 0;
  int32_t fps = 30;
  std::optional<double> seconds;  // counted from the first frame
  std::optional<int64_t> frames;
  std::string pngPath;  // empty: no PNG; "-": standard output
  bool raw = false;
  bool variableRate = false;  // raw frames as they come, not at a constant rate
  bool list = false;
  bool help = false;
  bool version = false;
};

// The PNG path that means standard output.
inline constexpr const char* kStdout = "-";

// Whether the capture's output goes to standard output, and its messages to stderr.
inline bool writesToStdout(const Options& o) { return o.raw || o.pngPath == kStdout; }

struct ParsedOptions {
  Options options;
  std::string error;  // one line; empty when the arguments were good
};

// Parses the command line (argv[0] is the program) with getopt_long: "--name
// value", "--name=value", unambiguous abbreviations, and "--" ending the options.
ParsedOptions parseOptions(int argc, char* const* argv);

// The usage text, ending in a newline.
std::string usage();

}  // namespace ovc::grab
