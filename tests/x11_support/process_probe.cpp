/*
 * Measures threads, descriptors, shared memory, resident memory and thread CPU time by reading
 * /proc. Two walkers do the reading: one goes through a directory's entries, the other through a
 * file's lines, and the public functions pass them callbacks that count or pick out values. The
 * text handed to a callback points into the walker's stack buffer, so whatever must outlive the
 * call is parsed or copied there. A path that cannot be opened throws; the per-thread functions
 * catch that, since a thread may end between being listed and being read.
 */
#include "process_probe.h"

#include "wait_until.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace ovc::x11support {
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
  // The directory's own descriptor shows up in /proc/self/fd while it is open, so its number is
  // kept as text to be skipped below.
  std::snprintf(own, sizeof own, "%d", fd);
  alignas(8) char buffer[8192];
  int n = 0;
  long got;
  while ((got = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0) {
    for (long at = 0; at < got;) {
      // This follows the kernel's linux_dirent64 layout; name is declared with one byte but runs
      // on to its terminating zero, and reclen leads to the next record.
      struct Entry {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* entry = reinterpret_cast<const Entry*>(buffer + at);
      const std::string_view name = entry->name;
      // visit comes last, so it sees neither the dot entries nor the listing descriptor, and its
      // answer decides whether the entry counts.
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
  // readlink adds no terminator, so the result is compared by its returned length; a descriptor
  // that cannot be resolved gives -1 and is taken for no socket.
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
  // Each read appends behind the unfinished line kept from the one before. If a read ends in
  // "VmRS", those four bytes move to the front and the next read completes them.
  while ((n = read(fd, buffer + held, sizeof buffer - held)) > 0) {
    held += static_cast<size_t>(n);
    size_t begin = 0;
    for (const char* end;
         (end = static_cast<const char*>(std::memchr(buffer + begin, '\n', held - begin)));) {
      const size_t length = static_cast<size_t>(end - buffer) + 1 - begin;
      line(std::string_view(buffer + begin, length));
      begin += length;
    }
    // A full buffer without a newline leaves no room to read into; the next read would ask for 0
    // bytes and look like the end of the file, so this throws instead.
    if (begin == 0 && held == sizeof buffer) {
      close(fd);
      throw std::runtime_error(std::string("a line too long in ") + path);
    }
    std::memmove(buffer, buffer + begin, held - begin);
    held -= begin;
  }
  // The last line may lack its newline and is still delivered.
  if (held > 0) line(std::string_view(buffer, held));
  close(fd);
}

// The next field of `line` separated by blanks; `line` moves past it.
std::string_view nextField(std::string_view& line) {
  const size_t begin = line.find_first_not_of(" \t\n");
  // With only blanks left, both the returned field and the line become empty, so further calls
  // keep returning empty fields.
  if (begin == std::string_view::npos) return line = {};
  // The min covers a field that reaches the end of the line, where find_first_of returns npos.
  const size_t end = std::min(line.find_first_of(" \t\n", begin), line.size());
  const std::string_view field = line.substr(begin, end - begin);
  line.remove_prefix(end);
  return field;
}

// Text that does not start with a number leaves the value at 0, so callers for whom 0 would
// mislead must check for an empty field first.
template <class Number>
Number parsed(std::string_view text, int base = 10) {
  Number value{};
  std::from_chars(text.data(), text.data() + text.size(), value, base);
  return value;
}

struct Mapping {
  uint64_t bytes = 0;
  long inode = 0;
  std::string_view path;  // "/memfd:NAME (deleted)", "/SYSV0000...", ...; empty when anonymous
};

// Each line of /proc/self/maps: "begin-end perms offset device inode path".
void forEachMapping(const std::function<void(const Mapping&)>& visit) {
  readLines("/proc/self/maps", [&](std::string_view line) {
    const std::string_view range = nextField(line);
    for (int i = 0; i < 3; ++i) nextField(line);  // perms, offset, device
    Mapping m;
    m.inode = parsed<long>(nextField(line));
    // The path is the rest of the line, spaces and all.
    if (const size_t begin = line.find_first_not_of(" \t"); begin != std::string_view::npos)
      m.path = line.substr(begin);
    // The newline goes first, so that an anonymous mapping ends up with an empty path.
    if (m.path.ends_with('\n')) m.path.remove_suffix(1);
    const size_t dash = range.find('-');
    // The end address is exclusive and both are hexadecimal without a prefix: "1000-3000" gives
    // 0x2000, which is 8192 bytes.
    m.bytes = parsed<uint64_t>(range.substr(dash + 1), 16) -
              parsed<uint64_t>(range.substr(0, dash), 16);
    visit(m);
  });
}

// A socket whose peer has closed its end, as one to a server that has ended.
bool isHungUpSocket(std::string_view fd) {
  if (!isSocket(fd)) return false;
  // POLLRDHUP must be asked for, while POLLHUP is reported regardless; the timeout of 0 makes this
  // a look at the present state without waiting.
  pollfd p{parsed<int>(fd), POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

}  // namespace

bool Holdings::sameCounts(const Holdings& o) const {
  return threads == o.threads && fds == o.fds && sockets == o.sockets &&
         shmMappings == o.shmMappings;
}

// Each field is raised on its own, so the result can combine peaks from different moments.
void Holdings::keepPeak(const Holdings& now) {
  threads = std::max(threads, now.threads);
  fds = std::max(fds, now.fds);
  sockets = std::max(sockets, now.sockets);
  shmMappings = std::max(shmMappings, now.shmMappings);
  rssKiB = std::max(rssKiB, now.rssKiB);
}

std::string Holdings::describe() const {
  char text[160];
  std::snprintf(text, sizeof text, "threads=%d fds=%d sockets=%d shm=%d rss=%ldKiB", threads, fds,
                sockets, shmMappings, rssKiB);
  return text;
}

// The values come from successive passes over /proc, not from one snapshot; a thread or descriptor
// that comes or goes meanwhile may show in one count and not in another.
Holdings holdings() {
  Holdings h;
  h.threads = countEntries("/proc/self/task", [](std::string_view) { return true; });
  h.fds = countEntries("/proc/self/fd", [](std::string_view) { return true; });
  h.sockets = countEntries("/proc/self/fd", isSocket);
  forEachMapping([&](const Mapping& m) {
    // Frame memory shared with the X server.
    if (m.path.starts_with("/memfd:") || m.path.starts_with("/SYSV")) ++h.shmMappings;
  });
  h.rssKiB = residentKiB();
  return h;
}

int hungUpSockets() { return countEntries("/proc/self/fd", isHungUpSocket); }

long residentKiB() {
  long kib = 0;
  readLines("/proc/self/status", [&](std::string_view line) {
    // strtol skips the blanks after the six characters of the label and stops at the unit.
    if (line.starts_with("VmRSS:")) kib = std::strtol(line.data() + 6, nullptr, 10);
  });
  return kib;
}

SharedMappings sharedMappings() {
  SharedMappings found;
  forEachMapping([&](const Mapping& m) {
    // A prefix is compared because the kernel may append " (deleted)" to the path. A segment
    // mapped twice appears twice.
    if (m.path.starts_with("/memfd:orvanta-capture-frame"))
      found.memfdFrames.push_back(static_cast<size_t>(m.bytes));
    else if (m.path.starts_with("/SYSV"))
      found.sysvSegments.push_back(static_cast<int>(m.inode));  // the inode is the segment's id
  });
  return found;
}

std::optional<unsigned> sysvMode(int id) {
  std::optional<unsigned> mode;
  bool header = true;
  // "key shmid perms size ...", the mode in octal.
  readLines("/proc/sysvipc/shm", [&](std::string_view line) {
    if (std::exchange(header, false)) return;
    nextField(line);  // key
    const std::string_view shmid = nextField(line);
    const std::string_view perms = nextField(line);
    // Read as octal, "1600" gives 01600: permissions 0600 plus the SHM_DEST bit 01000.
    if (!shmid.empty() && !perms.empty() && parsed<int>(shmid) == id)
      mode = parsed<unsigned>(perms, 8);
  });
  return mode;
}

}  // namespace ovc::x11support

namespace ovc::x11support {

std::vector<int> threadsNamed(const std::string& name) {
  std::vector<int> found;
  countEntries("/proc/self/task", [&](std::string_view tid) {
    const std::string path = "/proc/self/task/" + std::string(tid) + "/comm";
    try {
      readLines(path.c_str(), [&](std::string_view comm) {
        // The newline is cut off before comparing; without one, find returns npos and substr keeps
        // the whole text.
        if (comm.substr(0, comm.find('\n')) == name) found.push_back(parsed<int>(tid));
      });
    } catch (const std::runtime_error&) {
      // a thread that just ended
    }
    // The matches are collected in the vector, so the walker's own count is not used.
    return false;
  });
  return found;
}

std::optional<unsigned long long> threadRunTime(int tid) {
  std::optional<unsigned long long> ns;
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
  try {
    readLines(path.c_str(),
              [&](std::string_view line) { ns = parsed<unsigned long long>(nextField(line)); });
  } catch (const std::runtime_error&) {
    return std::nullopt;  // ended
  }
  return ns;
}

bool waitUntilAsleepFor(int tid, std::chrono::milliseconds quiet,
                        std::chrono::milliseconds timeout) {
  std::optional<unsigned long long> last = threadRunTime(tid);
  auto since = Clock::now();
  return waitUntil(
      [&] {
        const std::optional<unsigned long long> now = threadRunTime(tid);
        if (!now) return false;
        // Any growth in run time restarts the quiet period. With quiet at 50 ms and a run noticed
        // after 30 ms, the wait can succeed at 80 ms at the earliest.
        if (now != last) {
          last = now;
          since = Clock::now();
        }
        return Clock::now() - since >= quiet;
      },
      timeout);
}

}  // namespace ovc::x11support
