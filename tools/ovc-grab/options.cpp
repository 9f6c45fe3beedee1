/*
 * Turns the command line into capture settings or a single error text. One table of long options
 * drives the getopt_long scan, the names in messages and the ambiguity check. The number parsers
 * accept only a complete value in range. The scan stops at the first error, and combinations of
 * options are checked only after it has ended without one. Callers must look at the error before
 * using the settings, which may be half filled.
 */
#include "options.h"

#include <getopt.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>

namespace ovc::grab {
namespace {

// from_chars takes no leading space or plus sign, and ptr must reach the end, so '30x' and an
// empty text are refused. A number too large for Int comes back as an error, not wrapped.
template <typename Int>
std::optional<Int> parseInteger(std::string_view text, Int min, Int max) {
  Int value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value < min || value > max) return std::nullopt;
  return value;
}

// The fixed format stops at an exponent, so '1e3' is refused for its trailing text while '0.5'
// passes. 1e9 seconds are 1e18 nanoseconds, below the 9.2e18 or so that a signed 64-bit count
// holds.
std::optional<double> parseSeconds(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  // An upper bound keeps the deadline arithmetic on the steady clock from overflowing.
  if (ec != std::errc() || ptr != end || !std::isfinite(value) || value <= 0 || value > 1e9) {
    return std::nullopt;
  }
  return value;
}

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

// Values of the long options without a short one lie above every character.
enum OptionId : int {
  kHelp = 'h',
  kDisplay = 256,
  kMaxWidth,
  kMaxHeight,
  kFps,
  kSeconds,
  kFrames,
  kPng,
  kRaw,
  kVariableRate,
  kList,
  kVersion,
};

constexpr option kLongOptions[] = {
    {"display", required_argument, nullptr, kDisplay},
    {"max-width", required_argument, nullptr, kMaxWidth},
    {"max-height", required_argument, nullptr, kMaxHeight},
    {"fps", required_argument, nullptr, kFps},
    {"seconds", required_argument, nullptr, kSeconds},
    {"frames", required_argument, nullptr, kFrames},
    {"png", required_argument, nullptr, kPng},
    {"raw", no_argument, nullptr, kRaw},
    {"variable-rate", no_argument, nullptr, kVariableRate},
    {"list", no_argument, nullptr, kList},
    {"version", no_argument, nullptr, kVersion},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

// Null for an id outside the table, such as an unknown short letter or getopt's 0; parseOptions
// relies on that to tell the '?' cases apart.
const option* optionOf(int id) {
  for (const option* o = kLongOptions; o->name; ++o) {
    if (o->val == id) return o;
  }
  return nullptr;
}

// The id must be one from the table, as the lookup's result is dereferenced.
std::string nameOf(int id) { return std::string("--") + optionOf(id)->name; }

// getopt_long refuses unknown and ambiguous long options alike; the table tells them apart.
std::string refusedLongOption(std::string_view arg) {
  // In '--max=5' the '=' is at index 5, which leaves three characters, 'max', matching --max-width
  // and --max-height. Without a '=' the count is huge and substr cuts it at the end.
  const std::string_view given = arg.substr(2, arg.find('=') - 2);
  std::string candidates;
  int matches = 0;
  for (const option* o = kLongOptions; o->name; ++o) {
    if (std::string_view(o->name).starts_with(given)) {
      candidates += std::string(matches++ ? ", --" : "--") + o->name;
    }
  }
  if (matches > 1) return "--" + std::string(given) + " is ambiguous: " + candidates;
  return "unknown option '" + std::string(arg) + "'";
}

}  // namespace

ParsedOptions parseOptions(int argc, char* const* argv) {
  ParsedOptions result;
  Options& o = result.options;
  // Kept apart from the values, since an explicit '--fps 30' may equal the default and --list has
  // to refuse it all the same.
  bool captureOptionSeen = false;

  // Our own messages instead of getopt's; 0 starts a fresh scan.
  opterr = 0;
  optind = 0;
  // "+": no reordering, the first operand ends the options; ":": a missing value is told apart.
  constexpr const char* kShortOptions = "+:h";
  int id;
  while (result.error.empty() &&
         (id = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
    // optarg is null for options without a value, and a string_view cannot be built from null.
    const std::string_view value = optarg ? optarg : "";
    const std::string shown(value);
    switch (id) {
      case ':': result.error = nameOf(optopt) + " needs a value"; break;
      case '?':
        // getopt_long leaves the option's id in optopt for '--raw=1', the letter for '-x', and 0
        // for an unknown or ambiguous long name. The '--' test alone would not do: within a
        // cluster such as '-xh' optind has not moved on yet, so argv[optind - 1] is the argument
        // before it.
        if (std::string_view(argv[optind - 1]).starts_with("--") && optionOf(optopt)) {
          result.error = nameOf(optopt) + " takes no value";
        } else if (optopt != 0) {
          result.error = "unknown option '-" + std::string(1, char(optopt)) + "'";
        } else {
          result.error = refusedLongOption(argv[optind - 1]);
        }
        break;
      case kHelp: o.help = true; break;
      case kVersion: o.version = true; break;
      case kList: o.list = true; break;
      case kRaw:
        captureOptionSeen = true;
        o.raw = true;
        break;
      case kVariableRate:
        captureOptionSeen = true;
        o.variableRate = true;
        break;
      case kPng:
        captureOptionSeen = true;
        if (value.empty()) {
          result.error = "--png needs a file name";
        } else {
          o.pngPath = shown;
        }
        break;
      case kSeconds:
        captureOptionSeen = true;
        o.seconds = parseSeconds(value);
        if (!o.seconds) result.error = "--seconds wants a positive number, not '" + shown + "'";
        break;
      case kFrames:
        captureOptionSeen = true;
        o.frames = parseInteger<int64_t>(value, 1, std::numeric_limits<int64_t>::max());
        if (!o.frames) result.error = "--frames wants a positive whole number, not '" + shown + "'";
        break;
      default: {
        // The library fits the rate itself; only what is no rate at all is refused here.
        captureOptionSeen = true;
        // Zero stands for the first display or for no bound, but it is no frame rate.
        const int32_t min = id == kFps ? 1 : 0;
        const std::optional<int32_t> n = parseInteger<int32_t>(value, min, kInt32Max);
        if (!n) {
          result.error = nameOf(id) + " wants a whole number from " + std::to_string(min) +
                         ", not '" + shown + "'";
          break;
        }
        if (id == kDisplay) o.displayID = *n;
        if (id == kMaxWidth) o.maxWidth = *n;
        if (id == kMaxHeight) o.maxHeight = *n;
        if (id == kFps) o.fps = *n;
      }
    }
  }
  if (!result.error.empty()) return result;

  // These checks wait for the whole scan, so the order of the options does not matter. optind now
  // rests on the first operand, if there is one.
  if (optind < argc) {
    result.error = "unexpected argument '" + std::string(argv[optind]) + "'";
  } else if (o.seconds && o.frames) {
    result.error = "--seconds and --frames exclude each other";
  } else if (o.list && captureOptionSeen) {
    result.error = "--list takes no capture options";
  } else if (o.variableRate && !o.raw) {
    result.error = "--variable-rate goes with --raw";
  } else if (o.raw && o.pngPath == kStdout) {
    result.error = "--raw and --png - would both write to stdout";
  }
  return result;
}

std::string usage() {
  // Written by hand, not built from kLongOptions: a new option or a changed limit has to be
  // entered here too.
  return R"(Usage: ovc-grab [options]
       ovc-grab --list
Captures one display through libOrvantaCapture.

  --display ID       display to capture, an id from --list (0: the first one)
  --max-width N      largest frame width; the aspect ratio is kept (0: no bound)
  --max-height N     largest frame height (0: no bound)
  --fps N            frames per second, at most 30 (default 30)
  --seconds S        stop S seconds after the first frame
  --frames N         stop after N frames
  --png FILE         write the last frame as an RGBA PNG; FILE - is stdout
  --raw              write frames to stdout as packed BGRA rows at a constant
                     rate of --fps, the last frame again while the screen is
                     still (for ffmpeg -f rawvideo -pix_fmt bgra -s WxH -r FPS
                     -i -); messages go to stderr
  --variable-rate    with --raw: each frame once, as it comes
  --list             show the displays that can be captured
  --version          show the version
  -h, --help         show this text

Options may be abbreviated while they stay unambiguous; --name=value works too.
Without --seconds or --frames it runs until Ctrl-C, SIGTERM or SIGHUP.
)";
}

}  // namespace ovc::grab
