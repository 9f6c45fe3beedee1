#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ovc::grab {

struct Options {
  int32_t displayID = 0;  // 0: the first display
  int32_t maxWidth = 0;   // 0: no bound
  int32_t maxHeight = 0;
  int32_t fps = 30;
  std::optional<double> seconds;  // counted from the first frame
  std::optional<int64_t> frames;
  std::string pngPath;  // empty: no PNG
  bool raw = false;
  bool list = false;
  bool help = false;
};

struct ParsedOptions {
  Options options;
  std::string error;  // empty when the arguments were good
};

// Parses the arguments after the program name. Accepts "--name value" and "--name=value".
ParsedOptions parseOptions(std::span<const std::string_view> args);

// The usage text, ending in a newline.
std::string usage();

}  // namespace ovc::grab
