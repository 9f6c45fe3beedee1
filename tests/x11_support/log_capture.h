#pragma once

// fd 2 of the test process into memory from construction on, so that the
// library's log lines (and those of children started meanwhile) can be read
// back and counted; the real stderr comes back on destruction.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "wait_until.h"

namespace ovc::x11support {

class LogCapture {
 public:
  // always: the captured text goes on to the real stderr at the end;
  // whenAsked: only after replayOnClose() (a failure's context).
  enum class Replay { always, whenAsked };

  explicit LogCapture(Replay when = Replay::always);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const;
  std::vector<std::string> lines() const;       // the whole lines, in order
  bool hasLine(const std::string& line) const;  // a whole line equal to `line`
  bool waitForLine(const std::string& line, std::chrono::milliseconds timeout = kTimeout) const;
  // Until `line` has been written at least `times` times.
  bool waitForLine(const std::string& line, int times,
                   std::chrono::milliseconds timeout = kTimeout) const;
  // The rest of the first whole line that starts with `prefix`.
  std::optional<std::string> lineAfter(const std::string& prefix) const;
  std::optional<std::string> waitForLineAfter(const std::string& prefix,
                                              std::chrono::milliseconds timeout = kTimeout) const;
  int count(const std::string& line) const;                // whole lines equal to `line`
  int countStartingWith(const std::string& prefix) const;  // whole lines
  void replayOnClose() { replay_ = true; }

 private:
  int fd_ = -1;
  int saved_ = -1;
  bool replay_ = true;
};

}  // namespace ovc::x11support
