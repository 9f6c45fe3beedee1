#include "options.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace ovc::grab {
namespace {

template <typename Int>
std::optional<Int> parseInteger(std::string_view text, Int min, Int max) {
  Int value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value < min || value > max) return std::nullopt;
  return value;
}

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

}  // namespace

ParsedOptions parseOptions(std::span<const std::string_view> args) {
  ParsedOptions result;
  Options& o = result.options;
  bool captureOptionSeen = false;

  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::optional<std::string_view> inlineValue;
    if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      inlineValue = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const std::string name(arg);

    auto fail = [&](std::string message) {
      result.error = std::move(message);
      return result;
    };
    // The value of an option that takes one; null after a failure.
    auto value = [&]() -> std::optional<std::string_view> {
      if (inlineValue) return inlineValue;
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    auto flag = [&](bool& target) {
      if (inlineValue) return false;
      target = true;
      return true;
    };

    if (name == "--help" || name == "-h") {
      if (!flag(o.help)) return fail(name + " takes no value");
      continue;
    }
    if (name == "--list") {
      if (!flag(o.list)) return fail(name + " takes no value");
      continue;
    }
    captureOptionSeen = true;
    if (name == "--raw") {
      if (!flag(o.raw)) return fail(name + " takes no value");
      continue;
    }

    const bool knownWithValue = name == "--display" || name == "--max-width" ||
                                name == "--max-height" || name == "--fps" ||
                                name == "--seconds" || name == "--frames" || name == "--png";
    if (!knownWithValue) return fail("unknown argument '" + std::string(args[i]) + "'");
    const std::optional<std::string_view> text = value();
    if (!text) return fail(name + " needs a value");
    const std::string shown(*text);

    if (name == "--png") {
      if (text->empty()) return fail("--png needs a file name");
      o.pngPath = shown;
    } else if (name == "--seconds") {
      o.seconds = parseSeconds(*text);
      if (!o.seconds) return fail("--seconds wants a positive number, not '" + shown + "'");
    } else if (name == "--frames") {
      o.frames = parseInteger<int64_t>(*text, 1, std::numeric_limits<int64_t>::max());
      if (!o.frames) return fail("--frames wants a positive whole number, not '" + shown + "'");
    } else {
      // The library clamps the rate itself; only what is no rate at all is refused here.
      const int32_t min = name == "--fps" ? 1 : 0;
      const std::optional<int32_t> n = parseInteger<int32_t>(*text, min, kInt32Max);
      if (!n) {
        return fail(name + " wants a whole number from " + std::to_string(min) + ", not '" +
                    shown + "'");
      }
      if (name == "--display") o.displayID = *n;
      if (name == "--max-width") o.maxWidth = *n;
      if (name == "--max-height") o.maxHeight = *n;
      if (name == "--fps") o.fps = *n;
    }
  }

  if (o.seconds && o.frames) {
    result.error = "--seconds and --frames exclude each other";
  } else if (o.list && captureOptionSeen) {
    result.error = "--list takes no capture options";
  }
  return result;
}

std::string usage() {
  return R"(Usage: ovc-grab [options]
       ovc-grab --list
Captures one display through libOrvantaCapture.

  --display ID       display to capture (see --list); 0 or unknown: the first one
  --max-width N      largest frame width; the aspect ratio is kept (0: no bound)
  --max-height N     largest frame height (0: no bound)
  --fps N            frames per second, at most 30 (default 30)
  --seconds S        stop S seconds after the first frame
  --frames N         stop after N frames
  --png FILE         write the last frame as an RGBA PNG
  --raw              write every frame to stdout as packed BGRA rows (for
                     ffmpeg -f rawvideo -pix_fmt bgra -s WxH -i -); messages go to stderr
  --list             show the displays that can be captured
  --help             show this text

Without --seconds or --frames it runs until Ctrl-C or SIGTERM.
)";
}

}  // namespace ovc::grab
