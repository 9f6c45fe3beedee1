#pragma once

// What the process holds right now, read from /proc/self, and the library's
// log as this process wrote it to stderr.

#include <chrono>
#include <functional>
#include <string>

namespace ovc::resources {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Holdings {
  int threads = 0;      // /proc/self/task
  int fds = 0;          // /proc/self/fd
  int sockets = 0;      // of those, sockets: the X connections
  int shmMappings = 0;  // /proc/self/maps lines of memfd or System V segments
  long rssKiB = 0;      // VmRSS

  // Every count (not the RSS) equal to `other`'s.
  bool sameCounts(const Holdings& other) const;
  std::string describe() const;  // "threads=5 fds=7 sockets=0 shm=0 rss=10240KiB"
};

Holdings holdings();
long residentKiB();  // VmRSS alone

// Over many cycles resident memory means little under AddressSanitizer (freed
// blocks wait in its quarantine, up to 256 MiB) and ThreadSanitizer (shadow
// memory, the records of ended threads): there it is reported, not bounded.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kRssIsMeaningful = false;
#else
inline constexpr bool kRssIsMeaningful = true;
#endif

// Polls `condition` until it holds or `timeout` has passed; for what offers
// nothing to wait on (/proc, OVC_IsCapturing, the log). The last look decides.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// fd 2 into memory from construction on, so that log lines can be counted; the
// real stderr comes back on destruction, and with it the captured text when
// asked for (a failure's context).
class StderrLog {
 public:
  StderrLog();
  ~StderrLog();
  StderrLog(const StderrLog&) = delete;
  StderrLog& operator=(const StderrLog&) = delete;

  std::string text() const;
  // Whole lines equal to `line`.
  int count(const std::string& line) const;
  // Whole lines that begin with `prefix`.
  int countStartingWith(const std::string& prefix) const;
  void replayOnClose() { replay_ = true; }

 private:
  int fd_ = -1;
  int saved_ = -1;
  bool replay_ = false;
};

}  // namespace ovc::resources
