#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fake_service.h"

namespace ovc::test {

// Takes the library's log lines while it lives (platform::setLogSink), and lets
// a test wait for them. Thread-safe.
class LogRecorder {
 public:
  LogRecorder();
  ~LogRecorder();  // the system log again
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<std::string> lines() const;
  size_t count(std::string_view line) const;
  // Until `line` has been logged at least `times` times.
  bool waitForLine(std::string_view line, size_t times = 1,
                   std::chrono::milliseconds limit = kWaitLimit) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace ovc::test
