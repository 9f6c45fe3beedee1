// Another program on the same X server, for the flood test: connects every
// 100 ms until SIGTERM and prints, for each connection, "ok" when the server
// took it or "refused <XCB error>" when it did not.
#include <signal.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>

namespace {

volatile sig_atomic_t ended = 0;

void end(int) { ended = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DISPLAY\n", argv[0]);
    return 2;
  }
  struct sigaction action = {};
  action.sa_handler = end;
  sigaction(SIGTERM, &action, nullptr);

  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (!ended) {
    xcb_connection_t* c = xcb_connect(argv[1], nullptr);
    const int error = xcb_connection_has_error(c);
    xcb_disconnect(c);
    // One write per line: lines never mix, even when the end comes mid-way.
    char line[32];
    const int n = error ? std::snprintf(line, sizeof line, "refused %d\n", error)
                        : std::snprintf(line, sizeof line, "ok\n");
    if (write(1, line, static_cast<size_t>(n)) != n) return 1;
    next.tv_nsec += 100'000'000;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  return 0;
}
