// ovc-grab: a command-line host of libOrvantaCapture.
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX signals, not <csignal>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "capture_run.h"
#include "display_list.h"
#include "options.h"
#include "png_file.h"

int main(int argc, char** argv) {
  using namespace ovc::grab;
  const ParsedOptions parsed = parseOptions(argc, argv);
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "ovc-grab: %s\nTry 'ovc-grab --help' for more information.\n",
                 parsed.error.c_str());
    return 2;
  }
  Options options = parsed.options;
  if (options.help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("ovc-grab %s\n", OVC_GRAB_VERSION);
    return 0;
  }
  if (options.list) return listDisplays(stdout);
  if (options.raw && isatty(STDOUT_FILENO)) {
    std::fprintf(stderr, "ovc-grab: --raw writes frames to stdout, which is a terminal; "
                         "pipe it into a program or a file\n");
    return 2;
  }
  if (options.pngPath == kStdout && isatty(STDOUT_FILENO)) {
    std::fprintf(stderr, "ovc-grab: --png - writes the PNG to stdout, which is a terminal; "
                         "redirect it into a file or a program\n");
    return 2;
  }
  // Everything that can be known to fail is checked before the capture starts.
  if (!options.pngPath.empty() && options.pngPath != kStdout) {
    if (const std::string problem = checkPngDestination(options.pngPath); !problem.empty()) {
      std::fprintf(stderr, "ovc-grab: cannot write the PNG: %s\n", problem.c_str());
      return 1;
    }
  }
  // The library would capture the first display instead of an unknown one.
  if (options.displayID != 0 && !displayExists(options.displayID)) return 2;
  if (options.fps > kMaxFps) {
    std::fprintf(stderr, "ovc-grab: --fps %d is too high, at most %d: capturing at %d\n",
                 options.fps, kMaxFps, kMaxFps);
    options.fps = kMaxFps;
  }
  // A reader that goes away shows up as EPIPE from write, not as a signal.
  signal(SIGPIPE, SIG_IGN);
  return runCapture(options);
}
