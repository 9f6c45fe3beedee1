#pragma once

// What the process holds right now, read from /proc. The counts are read
// without the heap, so that watching memory does not itself make it grow.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ovc::x11support {

struct Holdings {
  int threads = 0;      // /proc/self/task
  int fds = 0;          // /proc/self/fd
  int sockets = 0;      // of those, sockets: the X connections
  int shmMappings = 0;  // /proc/self/maps lines of memfd or System V segments
  long rssKiB = 0;      // VmRSS

  // Every count (not the RSS) equal to `other`'s.
  bool sameCounts(const Holdings& other) const;
  // Each count and the RSS raised to `now`'s where that is higher.
  void keepPeak(const Holdings& now);
  std::string describe() const;  // "threads=5 fds=7 sockets=0 shm=0 rss=10240KiB"
};

Holdings holdings();
long residentKiB();  // VmRSS alone
// The sockets whose peer has closed its end: connections, not yet let go of,
// to servers that have ended.
int hungUpSockets();

// Over many cycles resident memory means little under AddressSanitizer (freed
// blocks wait in its quarantine, up to 256 MiB) and ThreadSanitizer (shadow
// memory, the records of ended threads): there it is reported, not bounded.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kRssIsMeaningful = false;
#else
inline constexpr bool kRssIsMeaningful = true;
#endif

// The ids of this process's threads called `name` (as /proc shows it).
std::vector<int> threadsNamed(const std::string& name);
// The CPU time thread `tid` has had, in nanoseconds (schedstat): unchanged
// while it sleeps, so a thread whose count stays still made no system call.
// Nothing once the thread has ended.
std::optional<unsigned long long> threadRunTime(int tid);
// Waits until thread `tid` has not run for `quiet` on end; false at the
// deadline or when the thread ends.
bool waitUntilAsleepFor(int tid, std::chrono::milliseconds quiet,
                        std::chrono::milliseconds timeout);

// The library's frame memory among this process's mappings.
struct SharedMappings {
  std::vector<size_t> memfdFrames;  // sizes of "/memfd:orvanta-capture-frame" mappings
  std::vector<int> sysvSegments;    // ids of "SYSV" mappings
};
SharedMappings sharedMappings();

// The mode of System V segment `id` as /proc/sysvipc/shm shows it (with
// SHM_DEST once removed); nothing when it is not listed.
std::optional<unsigned> sysvMode(int id);

}  // namespace ovc::x11support
