// ovc-grab: a command-line host of libOrvantaCapture.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "capture_run.h"
#include "display_list.h"
#include "options.h"

int main(int argc, char** argv) {
  using namespace ovc::grab;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const ParsedOptions parsed = parseOptions(args);
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "ovc-grab: %s\n%s", parsed.error.c_str(), usage().c_str());
    return 2;
  }
  const Options& options = parsed.options;
  if (options.help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  if (options.list) return listDisplays(stdout);
  if (options.raw && isatty(STDOUT_FILENO)) {
    std::fprintf(stderr, "ovc-grab: --raw writes frames to stdout, which is a terminal; "
                         "pipe it into a program or a file\n");
    return 2;
  }
  // A reader that goes away shows up as EPIPE from write, not as a signal.
  signal(SIGPIPE, SIG_IGN);
  return runCapture(options);
}
