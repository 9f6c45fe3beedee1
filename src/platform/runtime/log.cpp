#include "platform/runtime/log.h"

#include <syslog.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <new>
#include <string>

#include "platform/runtime/lock.h"

namespace ovc::platform {
namespace {

struct LogState {
  Lock lock;
  LogSink sink GUARDED_BY(lock);
};

LogState& logState() {
  // Built in static storage, so that not even the first line allocates; never
  // destroyed: lines may come from late threads.
  alignas(LogState) static unsigned char storage[sizeof(LogState)];
  static auto* state = new (storage) LogState;
  return *state;
}

// A view as the length and pointer of a "%.*s" conversion.
int lengthOf(std::string_view text) {
  return static_cast<int>(std::min<size_t>(text.size(), INT_MAX));
}
const char* charsOf(std::string_view text) { return text.empty() ? "" : text.data(); }

void writeToSystemLog(std::string_view line, std::string_view detail) {
  // openlog() belongs to the host; syslog() without it uses the program's name.
  syslog(LOG_INFO, "%.*s%.*s", lengthOf(line), charsOf(line), lengthOf(detail), charsOf(detail));
  std::fprintf(stderr, "%.*s%.*s\n", lengthOf(line), charsOf(line), lengthOf(detail),
               charsOf(detail));
  std::fflush(stderr);
}

}  // namespace

void logLine(std::string_view line, std::string_view detail) noexcept {
  LogState& state = logState();
  LockGuard guard(state.lock);
  if (!state.sink) {
    writeToSystemLog(line, detail);
    return;
  }
  try {
    if (detail.empty()) {
      state.sink(line);
    } else {
      state.sink(std::string(line).append(detail));
    }
  } catch (...) {
    // A test's sink that cannot take the line loses it; the library goes on.
  }
}

void setLogSink(LogSink sink) {
  LogState& state = logState();
  LockGuard guard(state.lock);
  state.sink = std::move(sink);
}

}  // namespace ovc::platform
