#pragma once

// A program of a test run in a process of its own, its output dropped, and
// ended by its pid (SIGKILL) if it still runs when the object goes.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ovc::waylandsupport {

class BackgroundProgram {
 public:
  // `argv[0]` is looked up in PATH; `environment` entries (NAME=value) are
  // set for it on top of this process's.
  explicit BackgroundProgram(const std::vector<std::string>& argv,
                             const std::vector<std::string>& environment = {});
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  void signal(int number) const;
  // Waits for its end: its exit status, or -1 when a signal ended it.
  int finish();
  // The same, for at most `timeout`: nothing when it still runs by then.
  std::optional<int> finishWithin(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
};

}  // namespace ovc::waylandsupport
