/*
 * Points descriptor 2 at a file in memory while a LogCapture lives, so that what the process
 * writes to stderr can be searched as it grows. Each query reads the file afresh, and the waits
 * repeat a query through waitUntil. Matching goes by whole lines: one whose newline has not been
 * written yet does not count. The descriptor belongs to the whole process, so captures that
 * overlap must end in reverse order.
 */
#include "log_capture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define OVC_LOG_CAPTURE_SANITIZED 1
#endif

namespace ovc::x11support {
namespace {

// The whole file behind `fd`, read through a file description of its own, so
// that the writers' offset is left alone.
std::string contentsOf(int fd) {
  std::ifstream file("/proc/self/fd/" + std::to_string(fd), std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A long log (thousands of capture cycles) says little line by line: what is
// not a routine start or stop does, and so do the last few lines.
void replay(const std::string& captured) {
  std::string unusual, tail;
  int routine = 0, lines = 0;
  // Views into captured, which outlives them; only the last ten are kept.
  std::vector<std::string_view> last;
  for (size_t begin = 0; begin < captured.size(); ++lines) {
    size_t end = captured.find('\n', begin);
    // A last line without its newline is still replayed.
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
  // Up to 50 lines are shown in full, routine ones included.
  if (lines <= 50) {
    std::fprintf(stderr, "--- the test's stderr:\n%s", captured.c_str());
    if (!captured.ends_with('\n')) std::fprintf(stderr, "\n");
  } else {
    for (const std::string_view line : last) tail.append(line).append("\n");
    std::fprintf(stderr,
                 "--- the test's stderr, without %d start and stop lines:\n%s"
                 "--- its last lines:\n%s",
                 routine, unusual.c_str(), tail.c_str());
  }
  std::fflush(stderr);
}

}  // namespace

LogCapture::LogCapture(Replay when) : replay_(when == Replay::always) {
  // Text buffered before the capture still goes to the real stderr.
  std::fflush(stderr);
  fd_ = memfd_create("stderr-log", MFD_CLOEXEC);
  // From 3 up, so that the copy cannot land on a standard descriptor that happens to be closed.
  // Both descriptors close on exec, but the 2 made by dup2 does not: a child program inherits it
  // and writes into the same file.
  saved_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (fd_ < 0 || saved_ < 0 || dup2(fd_, 2) < 0) throw std::runtime_error("cannot capture stderr");
#ifdef OVC_LOG_CAPTURE_SANITIZED
  // A sanitizer's report ends the process: it must reach the real stderr, not memory.
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(saved_)));
#endif
}

LogCapture::~LogCapture() {
  // What is still buffered belongs to the capture, so it is flushed before descriptor 2 changes
  // back.
  std::fflush(stderr);
  dup2(saved_, 2);
#ifdef OVC_LOG_CAPTURE_SANITIZED
  // Reports must leave the saved descriptor before it is closed.
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(2)));
#endif
  close(saved_);
  // Only now that stderr is restored: earlier, the replay would be written into the file itself.
  // The file stays open until text() has read it.
  if (replay_) {
    if (const std::string captured = text(); !captured.empty()) replay(captured);
  }
  close(fd_);
}

std::string LogCapture::text() const { return contentsOf(fd_); }

std::vector<std::string> LogCapture::lines() const {
  const std::string all = text();
  std::vector<std::string> whole;
  for (size_t begin = 0; begin < all.size();) {
    const size_t end = all.find('\n', begin);
    if (end == std::string::npos) break;  // not a whole line yet
    whole.push_back(all.substr(begin, end - begin));
    begin = end + 1;
  }
  return whole;
}

bool LogCapture::hasLine(const std::string& line) const { return count(line) > 0; }

bool LogCapture::waitForLine(const std::string& line, std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return hasLine(line); }, timeout);
}

bool LogCapture::waitForLine(const std::string& line, int times,
                             std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return count(line) >= times; }, timeout);
}

std::optional<std::string> LogCapture::lineAfter(const std::string& prefix) const {
  // The added newline lets the first line match like the others, so a prefix is found only at the
  // start of a line.
  const std::string all = "\n" + text();
  const size_t at = all.find("\n" + prefix);
  if (at == std::string::npos) return std::nullopt;
  const size_t begin = at + 1 + prefix.size();
  const size_t end = all.find('\n', begin);
  if (end == std::string::npos) return std::nullopt;  // not a whole line yet
  return all.substr(begin, end - begin);
}

std::optional<std::string> LogCapture::waitForLineAfter(const std::string& prefix,
                                                        std::chrono::milliseconds timeout) const {
  std::optional<std::string> line;
  // The result can be dropped: after a timeout, line is still empty.
  waitUntil([&] { return (line = lineAfter(prefix)).has_value(); }, timeout);
  return line;
}

int LogCapture::count(const std::string& line) const {
  const std::string all = "\n" + text();
  const std::string needle = "\n" + line + "\n";
  int n = 0;
  // Stepping by one lets the newline that ends a match begin the next: "a" twice in a row gives
  // "\na\na\n", with matches at 0 and 2. Skipping the whole needle would miss the second.
  for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
  return n;
}

int LogCapture::countStartingWith(const std::string& prefix) const {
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

}  // namespace ovc::x11support
