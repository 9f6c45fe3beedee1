#include "platform/log.h"

#include <syslog.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace ovc::platform {
namespace {

struct LogState {
  std::mutex mutex;
  LogSink sink;
};

LogState& logState() {
  static auto* state = new LogState;  // never destroyed: lines may come from late threads
  return *state;
}

void writeToSystemLog(std::string_view line) {
  const std::string text(line);
  // openlog() belongs to the host; syslog() without it uses the program's name.
  syslog(LOG_INFO, "%s", text.c_str());
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace

void logLine(std::string_view line) {
  LogState& state = logState();
  std::lock_guard guard(state.mutex);
  if (state.sink) {
    state.sink(line);
  } else {
    writeToSystemLog(line);
  }
}

void setLogSink(LogSink sink) {
  LogState& state = logState();
  std::lock_guard guard(state.mutex);
  state.sink = std::move(sink);
}

}  // namespace ovc::platform
