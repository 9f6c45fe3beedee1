/*
 * Reads the process's own state from /proc/self and captures what it writes to stderr, so that
 * tests can compare both before and after a run. Directory entries and file lines pass through two
 * stack-buffered readers, which hand each item to a callback; the snapshot is built from those
 * callbacks, one field after another, so it is not atomic. Polling covers state that settles late.
 * The stderr log swaps descriptor 2 for a memory file, and its counting methods reread that whole
 * file on each call.
 */
#include "process_probe.h"

#include <sys/syscall.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define OVC_PROBE_SANITIZED 1
#endif

namespace ovc::resources {
namespace {

// Entries of a /proc directory, without "." and "..", and without the
// descriptor that lists it. Read with getdents64 into the stack: opendir()
// takes 32 KiB of heap each time, which under AddressSanitizer's quarantine
// would itself make resident memory grow while it is being watched.
template <class Visit>
int countEntries(const char* path, Visit visit) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("cannot list ") + path);
  char own[16];
  std::snprintf(own, sizeof own, "%d", fd);
  alignas(8) char buffer[8192];
  int n = 0;
  long got;
  // One call fills the buffer with several records of varying length, so the inner loop steps by
  // reclen; 0 marks the end of the directory.
  while ((got = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0) {
    for (long at = 0; at < got;) {
      struct Entry {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* entry = reinterpret_cast<const Entry*>(buffer + at);
      const std::string_view name = entry->name;
      if (name != "." && name != ".." && name != own && visit(name)) ++n;
      at += entry->reclen;
    }
  }
  close(fd);
  return n;
}

bool isSocket(std::string_view fd) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%.*s", static_cast<int>(fd.size()), fd.data());
  char target[PATH_MAX];
  // readlink writes no terminator, so the view below takes its length from n. A descriptor closed
  // since the listing gives -1 and counts as no socket.
  const ssize_t n = readlink(path, target, sizeof target - 1);
  return n > 0 && std::string_view(target, static_cast<size_t>(n)).starts_with("socket:");
}

// Whole lines of a /proc file, newline included, read into the stack (no
// heap, for the same reason as above).
void readLines(const char* path, const std::function<void(std::string_view)>& line) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("cannot read ") + path);
  char buffer[16384];
  size_t held = 0;
  ssize_t n;
  while ((n = read(fd, buffer + held, sizeof buffer - held)) > 0) {
    held += static_cast<size_t>(n);
    size_t begin = 0;
    // With "ab\ncd" held, the callback gets "ab\n", begin becomes 3, and the two bytes "cd" move
    // to the front for the next read to continue. The views point into this buffer, so a callback
    // must not keep them.
    for (const char* end; (end = static_cast<const char*>(
                               std::memchr(buffer + begin, '\n', held - begin)));) {
      const size_t length = static_cast<size_t>(end - buffer) + 1 - begin;
      line(std::string_view(buffer + begin, length));
      begin += length;
    }
    // A full buffer without a newline leaves no room: the next read would ask for 0 bytes, return
    // 0 and pass for the end of the file.
    if (begin == 0 && held == sizeof buffer) {
      close(fd);
      throw std::runtime_error(std::string("a line too long in ") + path);
    }
    std::memmove(buffer, buffer + begin, held - begin);
    held -= begin;
  }
  if (held > 0) line(std::string_view(buffer, held));
  close(fd);
}

}  // namespace

bool Holdings::sameCounts(const Holdings& o) const {
  return threads == o.threads && fds == o.fds && sockets == o.sockets &&
         shmMappings == o.shmMappings;
}

std::string Holdings::describe() const {
  char text[160];
  std::snprintf(text, sizeof text, "threads=%d fds=%d sockets=%d shm=%d rss=%ldKiB", threads, fds,
                sockets, shmMappings, rssKiB);
  return text;
}

Holdings holdings() {
  Holdings h;
  h.threads = countEntries("/proc/self/task", [](std::string_view) { return true; });
  h.fds = countEntries("/proc/self/fd", [](std::string_view) { return true; });
  h.sockets = countEntries("/proc/self/fd", isSocket);
  readLines("/proc/self/maps", [&](std::string_view line) {
    // Frame memory shared with the X server: "/memfd:NAME (deleted)" or "/SYSV0000...".
    if (line.find("/memfd:") != std::string_view::npos ||
        line.find("/SYSV") != std::string_view::npos)
      ++h.shmMappings;
  });
  // Read last, through a separate pass over the status file; sameCounts leaves this value out.
  h.rssKiB = residentKiB();
  return h;
}

long residentKiB() {
  long kib = 0;
  readLines("/proc/self/status", [&](std::string_view line) {
    // The view is not null-terminated; strtol skips the blanks and stops at the space before the
    // unit, so "VmRSS:   10240 kB" gives 10240. Without such a line the result stays 0.
    if (line.starts_with("VmRSS:")) kib = std::strtol(line.data() + 6, nullptr, 10);
  });
  return kib;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    // The condition may have come true since the look above, so it is asked once more. A timeout
    // of 0 thus looks up to twice and never sleeps.
    if (Clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(5ms);  // between looks
  }
}

StderrLog::StderrLog() {
  std::fflush(stderr);
  fd_ = memfd_create("stderr-log", MFD_CLOEXEC);
  // Duplicated before dup2 replaces descriptor 2, and numbered 3 or higher to stay clear of the
  // standard ones. Both descriptors stay open for the object's life and count in holdings().fds,
  // so compare snapshots taken with the log in the same state.
  saved_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (fd_ < 0 || saved_ < 0 || dup2(fd_, 2) < 0) throw std::runtime_error("cannot capture stderr");
#ifdef OVC_PROBE_SANITIZED
  // A sanitizer's report ends the process: it must reach the real stderr, not memory.
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(saved_)));
#endif
}

StderrLog::~StderrLog() {
  // Flushed while descriptor 2 still leads to memory, so buffered text joins the capture. The real
  // stderr must be back before the replay prints, and fd_ stays open until the end because text()
  // reads it.
  std::fflush(stderr);
  dup2(saved_, 2);
#ifdef OVC_PROBE_SANITIZED
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(2)));
#endif
  close(saved_);
  if (replay_) {
    // Thousands of routine lines say nothing; what else was written does, and
    // so do the last few.
    const std::string captured = text();
    std::string unusual, tail;
    int routine = 0;
    // These views point into captured, which must stay unchanged while they are used. Routine
    // lines can still appear here, and an unusual line among the last ten is printed twice.
    std::vector<std::string_view> last;
    for (size_t begin = 0; begin < captured.size();) {
      size_t end = captured.find('\n', begin);
      if (end == std::string::npos) end = captured.size();
      const std::string_view line = std::string_view(captured).substr(begin, end - begin);
      if (line.starts_with("[OrvantaCapture] Capture started display=") ||
          line == "[OrvantaCapture] Previous capture stopped") {
        ++routine;
      } else {
        unusual.append(line).append("\n");
      }
      last.push_back(line);
      if (last.size() > 10) last.erase(last.begin());
      begin = end + 1;
    }
    for (const std::string_view line : last) tail.append(line).append("\n");
    std::fprintf(stderr, "--- stderr of the run, without %d start and stop lines:\n%s"
                         "--- its last lines:\n%s", routine, unusual.c_str(), tail.c_str());
  }
  close(fd_);
}

std::string StderrLog::text() const {
  std::string text;
  char buffer[16384];
  off_t offset = 0;
  ssize_t n;
  // dup2 made descriptor 2 share its file offset with fd_. pread leaves that offset alone, whereas
  // read would move it and make later log output land in the wrong place.
  while ((n = pread(fd_, buffer, sizeof buffer, offset)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

int StderrLog::countStartingWith(const std::string& prefix) const {
  const std::string all = text();
  int n = 0;
  for (size_t begin = 0; begin < all.size();) {
    const size_t end = all.find('\n', begin);
    if (end == std::string::npos) break;  // not a whole line yet
    if (std::string_view(all).substr(begin, end - begin).starts_with(prefix)) ++n;
    begin = end + 1;
  }
  return n;
}

int StderrLog::count(const std::string& line) const {
  const std::string all = "\n" + text();
  const std::string needle = "\n" + line + "\n";
  int n = 0;
  // The added leading newline lets the first line match. Searching again from at + 1 lets one
  // newline close a match and open the next: for "a\na\n" the needle is found at 0 and 2, giving
  // 2.
  for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace ovc::resources
