/*
 * Runs the processes that the fault tests need and gathers the evidence they judge: frames, log
 * text, X server state and memory mappings. Children all go through one spawn function; their
 * callers read a pipe against a deadline and then reap or terminate them. Frames and stderr text
 * arrive on other threads, are stored under a mutex and wake waiters through a condition variable.
 * The picture checks then compare a copied frame with the known test picture, exactly or with a
 * tolerance for scaling.
 */
#include "fault_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "OrvantaCapture.h"
#include "test_picture.h"

extern char** environ;

namespace ovc::faults {
namespace {

// Owns a reply that xcb allocated with malloc. Copying is deleted because two owners would free
// the same block twice. A failed request yields null, so test the object before using the arrow
// operator; freeing null does nothing.
template <class T>
struct Freed {
  T* p;
  explicit Freed(T* reply) : p(reply) {}
  ~Freed() { std::free(p); }
  Freed(const Freed&) = delete;
  Freed& operator=(const Freed&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// Never returns a negative number, because poll takes a negative timeout as "wait for ever". Part
// of a millisecond is cut off, so 0.9 ms left counts as 0.
int millisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// ---- Child processes

struct ChildSetup {
  std::vector<std::string> argv;
  std::vector<std::string> extraEnvironment;  // NAME=value, replacing what we have
  // The number does not change in the child, so it can be written into argv, as the server's
  // -displayfd option needs.
  int keepFd = -1;                            // stays open across exec
  int outputFd = -1;                          // stdout and stderr; -1: /dev/null
  int stdoutFd = -1;                          // stdout alone, when set
};

std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // The comparison includes the equals sign: an extra DISPLAY=:5 replaces DISPLAY but leaves a
    // variable such as DISPLAY_X alone. The old entry must go, since with two of the same name a
    // lookup commonly finds the first.
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
      return x.compare(0, name.size() + 1, name + "=") == 0;
    });
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The result points into the given strings, which must outlive it and stay unchanged. The closing
// null is what ends the list for exec.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Starts a child that dies with this process. After fork() the child makes
// only async-signal-safe calls: the library's threads may hold any lock.
pid_t spawn(const ChildSetup& setup) {
  // Everything that allocates memory happens before fork(). In the child another thread's copy of
  // the heap lock could be held for ever.
  std::vector<std::string> args = setup.argv;
  std::vector<std::string> env = environmentWith(setup.extraEnvironment);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Linux sends this signal when the thread that called fork ends, not just when the whole
    // process does. Call spawn from a thread that outlives the child.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would ever come. A changed parent id
    // reveals that case.
    if (getppid() != parent) _exit(127);
    // The signal mask survives exec. Without this reset a child of a thread that blocks SIGTERM
    // would ignore the polite request to end.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The copies made by dup2 do not inherit close-on-exec, so the three standard descriptors stay
    // open while the originals close at exec.
    dup2(devNull, 0);
    const int out = setup.outputFd >= 0 ? setup.outputFd : devNull;
    dup2(setup.stdoutFd >= 0 ? setup.stdoutFd : out, 1);
    dup2(out, 2);
    // Cleared in the child only. In the parent the descriptor keeps its flag, so a child started
    // by another thread at the same moment does not get it too.
    if (setup.keepFd >= 0) fcntl(setup.keepFd, F_SETFD, 0);
    execvpe(argv[0], argv.data(), envp.data());
    // Reached only when exec failed. _exit skips exit handlers and does not flush the stdio
    // buffers copied from the parent, which would print their text twice.
    _exit(127);
  }
  close(devNull);
  return pid;
}

// Waits for `pid` to end within the deadline; false when it is still running.
bool reapBy(pid_t pid, Clock::time_point deadline, int* status = nullptr) {
  // A pidfd becomes readable when the process ends, so the loop can sleep in poll up to the
  // deadline and still wake at once.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  for (;;) {
    int s = 0;
    // Asked before the deadline is looked at, so a child that has already ended is reaped even
    // when no time is left.
    const pid_t r = waitpid(pid, &s, WNOHANG);
    if (r == pid) {
      if (status) *status = s;
      ended = true;
      break;
    }
    // Errors other than an interruption, such as there being no such child, will not pass with
    // waiting, so the loop gives up with false.
    if (r < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, millisLeft(deadline));
    } else {
      std::this_thread::sleep_for(5ms);  // no pidfd: look again
    }
  }
  if (pidfd >= 0) close(pidfd);
  return ended;
}

void terminate(pid_t& pid) {
  // kill treats 0 and negative numbers as groups of processes, and -1 as nearly every process it
  // may signal. This check keeps such values away from it.
  if (pid <= 0) return;
  // SIGTERM first, which gives an X server the chance to remove its socket and lock file. SIGKILL
  // follows if five seconds were not enough, and after it a blocking wait is sure to end soon.
  kill(pid, SIGTERM);
  if (!reapBy(pid, Clock::now() + 5s)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // Marks the child as gone through the caller's variable, so a second call does nothing and
  // cannot hit a reused process id.
  pid = -1;
}

// The first line written on `fd`, without its newline.
std::optional<std::string> readLine(int fd, Clock::time_point deadline) {
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, millisLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file before a newline means that the writer went away. A partial line is not
    // returned, as it could be half a number.
    if (n <= 0) return std::nullopt;
    line.append(buffer, static_cast<size_t>(n));
    // Whatever came after the newline in the same read is dropped, so this serves for one line per
    // descriptor and not for a stream of them.
    if (const auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
}

std::string contentsOf(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  off_t offset = 0;
  // pread leaves the file offset alone. The child writes through a duplicate that shares this
  // offset, so it usually stands at the end, where a plain read would find nothing.
  while ((n = pread(fd, buffer, sizeof buffer, offset)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

bool answers(const std::string& name) {
  // xcb_connect returns a connection object even when it fails. That is why the error is asked for
  // separately and the object is released on both paths.
  xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
  bool ok = !xcb_connection_has_error(c);
  if (ok) {
    // A request that changes nothing but needs a reply: it shows that the server handles requests
    // and not merely that a socket accepted the connection.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    ok = !xcb_connection_has_error(c);
  }
  xcb_disconnect(c);
  return ok;
}

}  // namespace

// ---- FrameRecorder

FrameRecorder& FrameRecorder::make() {
  // The vector is never destroyed, so a recorder stays valid until the process ends, even if a
  // frame arrives after its test. The references survive growth because the vector holds pointers.
  static auto* kept = new std::vector<std::unique_ptr<FrameRecorder>>;
  static std::mutex keptMutex;
  std::lock_guard lock(keptMutex);
  kept->emplace_back(new FrameRecorder);
  return *kept->back();
}

// The callback handed to the capture, with the recorder as its user data. It copies the pixels
// under the lock, so later readers never touch the capture's own buffer.
void FrameRecorder::onFrame(int32_t width, int32_t height, const uint8_t* base,
                            int32_t bytesPerRow, void* self) {
  auto& r = *static_cast<FrameRecorder*>(self);
  {
    std::lock_guard lock(r.mutex_);
    // A stride below four bytes per pixel would make the row copy below read past the end of a
    // row, so such a frame is never copied.
    const bool broken = !base || width <= 0 || height <= 0 || bytesPerRow < 4 * width;
    const bool resized = r.expectedWidth_ > 0 &&
                         (width != r.expectedWidth_ || height != r.expectedHeight_);
    // Only the first fault is kept, as later ones are often its consequences. The number in the
    // text counts from zero, because the count is raised further down.
    if ((broken || resized) && r.firstFault_.empty()) {
      std::ostringstream s;
      s << "frame " << r.count_ << ": " << width << "x" << height << ", stride " << bytesPerRow
        << ", base " << static_cast<const void*>(base);
      if (resized) s << "; expected " << r.expectedWidth_ << "x" << r.expectedHeight_;
      r.firstFault_ = s.str();
    }
    // A broken frame still counts as arrived but leaves the latest good one in place. A frame of
    // the wrong size is stored as well as reported.
    if (!broken) {
      Frame& f = r.latest_;
      f.width = width;
      f.height = height;
      const size_t row = static_cast<size_t>(width) * 4;
      // Rows are stored without padding. With a width of 638 and a stride of 2560, each row keeps
      // 2552 bytes and drops 8.
      f.bgra.resize(row * height);
      for (int32_t y = 0; y < height; ++y)
        std::memcpy(f.bgra.data() + row * y, base + static_cast<size_t>(bytesPerRow) * y, row);
      // The check runs with the mutex held, so it must not call the recorder's own methods, which
      // would lock it again. After a first fault it is no longer called.
      if (r.check_ && r.firstFault_.empty()) {
        if (std::string why = r.check_(f); !why.empty())
          r.firstFault_ = "frame " + std::to_string(r.count_) + ": " + why;
      }
    }
    // Raised under the same lock that stored the pixels, so a waiter that sees the new count also
    // sees the new frame.
    ++r.count_;
  }
  r.arrived_.notify_all();
}

void FrameRecorder::expectSize(int width, int height) {
  std::lock_guard lock(mutex_);
  // A width of zero or less turns the size check off.
  expectedWidth_ = width;
  expectedHeight_ = height;
}

void FrameRecorder::checkEach(std::function<std::string(const Frame&)> check) {
  std::lock_guard guard(mutex_);
  check_ = std::move(check);
}

uint64_t FrameRecorder::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

bool FrameRecorder::waitForCount(uint64_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      // In slices: a capture that failed sends nothing to wake us.
      std::unique_lock lock(mutex_);
      if (arrived_.wait_for(lock, 50ms, [&] { return count_ >= n; })) return true;
    }
    // The capture may have delivered its last frames between the wait and this question, so the
    // count is read once more before giving up.
    if (!OVC_IsCapturing()) return count() >= n;
    if (Clock::now() >= deadline) return false;
  }
}

std::optional<Frame> FrameRecorder::waitForFrame(const std::function<bool(const Frame&)>& accept,
                                                 std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  // Only frames that arrive after the call are considered, so a picture from before the caller's
  // last change cannot satisfy the test.
  uint64_t seen = count_;
  for (;;) {
    if (!arrived_.wait_for(lock, 50ms, [&] { return count_ > seen; })) {
      // In slices, as above: a stopped capture sends nothing more.
      lock.unlock();
      if (!OVC_IsCapturing() || Clock::now() >= deadline) return std::nullopt;
      lock.lock();
      continue;
    }
    seen = count_;
    // The test gets a copy, outside the lock: a slow one does not hold up the capture's callback,
    // and it may use the recorder. Frames that arrive meanwhile are merged, and just the latest is
    // looked at next.
    Frame frame = latest_;
    lock.unlock();
    if (accept(frame)) return frame;
    lock.lock();
  }
}

Frame FrameRecorder::latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

std::string FrameRecorder::firstFault() const {
  std::lock_guard lock(mutex_);
  return firstFault_;
}

// ---- LogPipe

LogPipe::LogPipe() {
  // Text still buffered belongs to the time before the redirection and has to leave through the
  // old descriptor.
  std::fflush(stderr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe for stderr");
  read_ = fds[0];
  // Asks for a number of 3 or higher, so the saved copy can never land on a standard descriptor
  // that happens to be closed.
  saved_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
  stop_ = eventfd(0, EFD_CLOEXEC);
  if (saved_ < 0 || stop_ < 0) throw std::runtime_error("cannot redirect stderr");
  // Descriptor 2 does not get close-on-exec, so children that inherit stderr write into this pipe
  // as well.
  dup2(fds[1], 2);
  close(fds[1]);
  // Started last, because the thread uses the read end and the eventfd from its first moment.
  reader_ = std::thread(&LogPipe::drain, this);
}

LogPipe::~LogPipe() {
  // Pushes buffered text into the pipe while descriptor 2 still leads there.
  std::fflush(stderr);
  dup2(saved_, 2);  // children may still hold the pipe: stop by the eventfd, not by EOF
  const uint64_t one = 1;
  (void)!write(stop_, &one, sizeof one);
  // The join must come before the closes: the thread polls both descriptors, and a closed number
  // could be reused by something else.
  reader_.join();
  close(saved_);
  close(stop_);
  close(read_);
  // The reader has ended, so the text is complete. It is printed on the restored stderr, where the
  // test's output would otherwise be missing it.
  const std::string captured = text();
  if (!captured.empty()) {
    std::fprintf(stderr, "--- the test's stderr:\n%s", captured.c_str());
    std::fflush(stderr);
  }
}

void LogPipe::drain() {
  char buffer[4096];
  for (;;) {
    pollfd p[2] = {{read_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the pipe, so a child that keeps writing cannot put off the end.
    if (p[1].revents) {
      // What is in the pipe already, then no more.
      fcntl(read_, F_SETFL, O_NONBLOCK);
      ssize_t n;
      // With O_NONBLOCK set, an empty pipe makes read fail instead of wait, which ends this loop
      // although writers may remain.
      while ((n = read(read_, buffer, sizeof buffer)) > 0) {
        std::lock_guard lock(mutex_);
        text_.append(buffer, static_cast<size_t>(n));
      }
      return;
    }
    const ssize_t n = read(read_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    {
      std::lock_guard lock(mutex_);
      text_.append(buffer, static_cast<size_t>(n));
    }
    grew_.notify_all();
  }
}

std::string LogPipe::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

// The caller must hold the mutex. Returns what follows the prefix on the first line that starts
// with it: for the text "a", newline, "foo bar", newline and the prefix "foo " that is "bar".
std::optional<std::string> LogPipe::lineLocked(const std::string& prefix) const {
  // The added newline lets the very first line match by the same search as the others.
  const std::string all = "\n" + text_;
  const size_t at = all.find("\n" + prefix);
  if (at == std::string::npos) return std::nullopt;
  const size_t begin = at + 1 + prefix.size();
  const size_t end = all.find('\n', begin);
  if (end == std::string::npos) return std::nullopt;  // not a whole line yet
  return all.substr(begin, end - begin);
}

std::optional<std::string> LogPipe::waitForLine(const std::string& prefix,
                                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  std::optional<std::string> line;
  // The condition is tried before any waiting, so a line that is already there returns at once.
  // Each try stores its result, which leaves nullopt after a timeout.
  grew_.wait_for(lock, timeout, [&] { return (line = lineLocked(prefix)).has_value(); });
  return line;
}

// ---- TcpDisplay

TcpDisplay::TcpDisplay(int width, int height) {
  // One deadline covers the server and the painter together, not 15 seconds for each.
  const auto deadline = Clock::now() + 15s;
  int displayFd[2];
  if (pipe2(displayFd, O_CLOEXEC) != 0) throw std::runtime_error("pipe for -displayfd");
  // A memory file needs no reader, whereas a pipe that nobody empties would in the end block the
  // server as it writes.
  const int log = memfd_create("xvfb-log", MFD_CLOEXEC);

  ChildSetup server;
  // An X server resets when its last client leaves. Without -noreset the short test connections
  // below would set that off. TCP must be asked for, as X servers commonly leave it off.
  server.argv = {"Xvfb", "-displayfd", std::to_string(displayFd[1]), "-screen", "0",
                 std::to_string(width) + "x" + std::to_string(height) + "x24", "-noreset",
                 "-listen", "tcp"};
  server.keepFd = displayFd[1];
  server.outputFd = log;
  server_ = spawn(server);
  // With our copy of the write end closed, a server that dies early gives end of file, and
  // readLine returns without using up the deadline.
  close(displayFd[1]);
  // The server picks a number whose socket and TCP port are both free, and
  // writes it once it accepts clients.
  const std::optional<std::string> number = readLine(displayFd[0], deadline);
  close(displayFd[0]);
  // The order matters: the number is used only after it is known to exist and to be all digits.
  // Both the local socket and TCP must then answer.
  if (!number || number->empty() || number->find_first_not_of("0123456789") != std::string::npos ||
      !answers(":" + *number) || !answers("127.0.0.1:" + *number)) {
    // The destructor does not run when a constructor throws, so the child is ended here. Ending it
    // first also lets its last words reach the log before that is read.
    terminate(server_);
    const std::string words = contentsOf(log);
    close(log);
    throw std::runtime_error("Xvfb with TCP did not start:\n" + words);
  }
  close(log);
  number_ = std::stoi(*number);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe for the painter");
  ChildSetup painter;
  painter.argv = {OVC_PAINT_PATH};
  painter.extraEnvironment = {"DISPLAY=" + localName()};
  // The painter's complaints go to the test's stderr, which may at that time be a LogPipe.
  painter.outputFd = 2;
  painter.stdoutFd = out[1];
  painter_ = spawn(painter);
  close(out[1]);
  painterStdout_ = out[0];  // kept open: the painter must not die of a closed pipe
  // An empty optional also differs from "ready", so a timeout, an early death and any other first
  // line all take this path.
  if (readLine(painterStdout_, deadline) != "ready") {
    terminate(painter_);
    terminate(server_);
    close(painterStdout_);
    throw std::runtime_error("the painter did not get ready on " + localName());
  }
}

TcpDisplay::~TcpDisplay() {
  // The painter is a client of the server, so it goes first and does not see its connection break.
  terminate(painter_);
  if (painterStdout_ >= 0) close(painterStdout_);
  terminate(server_);
}

// ---- XClient

XClient::XClient(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
  if (xcb_connection_has_error(c_)) throw std::runtime_error("cannot connect to " + display);
  root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  // An XFixes client has to announce its version before it uses other requests of the extension.
  // RandR 1.5 is the version that brought the monitor list used below.
  Freed fixes(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 4, 0), nullptr));
  Freed randr(xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
  if (!fixes || !randr) throw std::runtime_error("the server lacks XFixes or RandR");
}

XClient::~XClient() { xcb_disconnect(c_); }

uint32_t XClient::atom(const std::string& name) {
  Freed reply(xcb_intern_atom_reply(
      c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr));
  if (!reply) throw std::runtime_error("cannot intern " + name);
  return reply->atom;
}

void XClient::warpPointer(int x, int y) {
  // With no source window and the root as destination, the coordinates are absolute and not
  // relative to the present position.
  xcb_warp_pointer(c_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<int16_t>(x),
                   static_cast<int16_t>(y));
  // The server handles one client's requests in order, so this reply proves that the pointer has
  // moved. Without it the warp could still sit in the output buffer.
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

Rect XClient::cursorBox() {
  Freed reply(xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), nullptr));
  if (!reply) throw std::runtime_error("no cursor image");
  // The reported position is that of the hotspot. With the pointer at (100, 50) and a hotspot of
  // (4, 4), the image begins at (96, 46).
  return Rect{reply->x - reply->xhot, reply->y - reply->yhot, reply->width, reply->height};
}

std::vector<std::string> XClient::monitors() {
  // The final 1 asks for active monitors only.
  Freed reply(xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, root_, 1), nullptr));
  if (!reply) throw std::runtime_error("no RandR monitors");
  std::vector<std::string> names;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.p); it.rem;
       xcb_randr_monitor_info_next(&it)) {
    Freed name(xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, it.data->name), nullptr));
    // X strings carry a length and no closing zero, so the name is built from both.
    if (name)
      names.emplace_back(xcb_get_atom_name_name(name.p), xcb_get_atom_name_name_length(name.p));
  }
  return names;
}

// ---- Processes

Finished runToEnd(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                  const std::vector<std::string>& extraEnvironment) {
  const auto deadline = Clock::now() + timeout;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  ChildSetup setup;
  setup.argv = argv;
  setup.extraEnvironment = extraEnvironment;
  setup.outputFd = out[1];
  pid_t pid = spawn(setup);
  // Unless our own write end is closed, the read loop never sees end of file.
  close(out[1]);

  Finished finished;
  char buffer[4096];
  // Reads while the child runs, because a full pipe would block it. End of file needs every writer
  // gone, so a grandchild that keeps the pipe open holds this loop until the deadline.
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    const int ready = poll(&p, 1, millisLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;  // the deadline
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // every writer is gone
    finished.output.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  if (reapBy(pid, deadline, &status)) {
    finished.exited = WIFEXITED(status);
    // A child ended by a signal has no exit status. It gets -1, and the signal is named in the
    // output.
    finished.status = finished.exited ? WEXITSTATUS(status) : -1;
    if (WIFSIGNALED(status))
      finished.output += "\n(killed by signal " + std::to_string(WTERMSIG(status)) + ")";
  } else {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    finished.output += "\n(still running at the deadline: killed)";
  }
  return finished;
}

::testing::AssertionResult xrandr(const std::string& display,
                                  const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"xrandr", "-display", display};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const Finished run = runToEnd(argv);
  if (run.exited && run.status == 0) return ::testing::AssertionSuccess();
  std::string command;
  for (const std::string& a : argv) command += " " + a;
  return ::testing::AssertionFailure() << "failed:" << command << "\n" << run.output;
}

// ---- Pictures

::testing::AssertionResult matchesPicture(const Frame& frame, int dx, int dy,
                                          const std::vector<Rect>& skip) {
  int64_t wrong = 0, notOpaque = 0;
  std::ostringstream first;
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      const uint8_t* p = frame.at(x, y);
      // Opacity is checked before the skipped areas, so pixels there must be opaque too, whatever
      // their colour.
      if (p[3] != 0xff) ++notOpaque;
      if (std::any_of(skip.begin(), skip.end(), [&](const Rect& r) { return r.contains(x, y); }))
        continue;
      // The offsets say which picture pixel the frame's top left corner shows: with dx 100, frame
      // column 5 is compared with picture column 105.
      const paint::Rgb want = paint::pictureAt(x + dx, y + dy);
      if (p[0] != want.b || p[1] != want.g || p[2] != want.r) {
        if (wrong++ < 3) {
          char text[96];
          std::snprintf(text, sizeof text, " (%d,%d) is %02x%02x%02x, not %02x%02x%02x;", x, y,
                        p[2], p[1], p[0], want.r, want.g, want.b);
          first << text;
        }
      }
    }
  }
  // The width is tested as well, since an empty frame has no wrong pixels and would otherwise
  // pass.
  if (frame.width > 0 && wrong == 0 && notOpaque == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << frame.width << "x" << frame.height << ": " << wrong
                                       << " pixels differ from the picture, " << notOpaque
                                       << " are not opaque:" << first.str();
}

::testing::AssertionResult showsScaled(const Frame& frame, Rect source,
                                       const std::vector<Rect>& skip) {
  if (frame.width <= 0 || frame.height <= 0) return ::testing::AssertionFailure() << "no frame";
  // Source pixels per frame pixel: 1920 shown in 960 gives 2. The allowed shift is then 2, the
  // reach 4 and the slack further down 4.
  const double sx = static_cast<double>(source.width) / frame.width;
  const double sy = static_cast<double>(source.height) / frame.height;
  // A box filter may sit up to half a box off the pixel's centre; on the ramps
  // a shift is an error of as many steps. Samples whose reach crosses a tile
  // edge mix two tiles and say nothing.
  const double shift = std::max(sx, sy) / 2 + 1;
  const double reach = std::max(sx, sy) + 2;
  int checked = 0, wrong = 0;
  std::ostringstream first;
  // Samples a grid of roughly 40 rows and 60 columns. A frame of 640x480 is read at every 10th
  // column and every 12th row; small frames fall back to steps of 1.
  for (int v = 0; v < frame.height; v += std::max(1, frame.height / 40)) {
    for (int u = 0; u < frame.width; u += std::max(1, frame.width / 60)) {
      // Maps pixel centre to pixel centre. At a scale of 2, frame pixel 0 lands at 0.5, midway
      // between source pixels 0 and 1.
      const double x = source.x + (u + 0.5) * sx - 0.5;
      const double y = source.y + (v + 0.5) * sy - 0.5;
      // Floor and not a plain cast, which would put positions just left of zero into tile 0
      // instead of tile -1.
      const int tx = static_cast<int>(std::floor(x / paint::kTileSize));
      const int ty = static_cast<int>(std::floor(y / paint::kTileSize));
      if (std::floor((x - reach) / paint::kTileSize) != tx ||
          std::floor((x + reach) / paint::kTileSize) != tx ||
          std::floor((y - reach) / paint::kTileSize) != ty ||
          std::floor((y + reach) / paint::kTileSize) != ty)
        continue;
      // The skipped areas are in picture coordinates here, unlike in matchesPicture, where they
      // are in the frame's. They grow by the reach because scaling spreads their content outwards.
      if (std::any_of(skip.begin(), skip.end(), [&](const Rect& r) {
            return r.grown(static_cast<int>(std::ceil(reach)))
                .contains(static_cast<int>(x), static_cast<int>(y));
          }))
        continue;
      ++checked;
      const uint8_t* p = frame.at(u, v);
      // Within a tile red rises by one per pixel to the right and green by one per pixel down,
      // while blue is constant. That is why blue is held to 2 steps, while red and green get the
      // slack plus 2 percent.
      const double red = x - tx * paint::kTileSize, green = y - ty * paint::kTileSize;
      const int blue = paint::tileBlue(tx, ty);
      const double slack = shift + 2;
      if (std::abs(p[2] - red) > slack + 0.02 * red || std::abs(p[1] - green) > slack + 0.02 * green ||
          std::abs(p[0] - blue) > 2 || p[3] != 0xff) {
        if (wrong++ < 3) {
          char text[128];
          std::snprintf(text, sizeof text, " (%d,%d) is %02x%02x%02x%02x, not about ff%02x%02x%02x;",
                        u, v, p[3], p[2], p[1], p[0], static_cast<int>(red),
                        static_cast<int>(green), blue);
          first << text;
        }
      }
    }
  }
  // A tiny frame or large skipped areas could leave almost nothing to compare, and that must not
  // count as a match.
  if (checked < 100)
    return ::testing::AssertionFailure() << "only " << checked << " sample points: too few";
  if (wrong == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << wrong << " of " << checked << " samples of the "
                                       << frame.width << "x" << frame.height << " frame are off:"
                                       << first.str();
}

// ---- The process's memory

SharedMappings sharedMappings() {
  SharedMappings found;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, path;
    long inode = 0;
    fields >> range >> perms >> offset >> device >> inode;
    // Takes the rest of the line, so a path keeps its spaces and a trailing "(deleted)". Anonymous
    // mappings have no path and match neither prefix.
    std::getline(fields >> std::ws, path);
    if (path.rfind("/memfd:orvanta-capture-frame", 0) == 0) {
      const size_t dash = range.find('-');
      // The range is hexadecimal with an exclusive end: 7f0000000000-7f0000001000 is 4096 bytes.
      const uint64_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
      const uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
      found.memfdFrames.push_back(static_cast<size_t>(end - begin));
    } else if (path.rfind("/SYSV", 0) == 0) {
      found.sysvSegments.push_back(static_cast<int>(inode));  // the inode is the segment's id
    }
  }
  return found;
}

std::optional<unsigned> sysvMode(int id) {
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long key = 0;
    int shmid = -1;
    unsigned mode = 0;
    // The key and the id are decimal. Only the mode is octal, so the base is switched just before
    // it.
    fields >> key >> shmid >> std::oct >> mode;
    if (fields && shmid == id) return mode;
  }
  // No entry means that the segment no longer exists, which is different from a mode of 0.
  return std::nullopt;
}

std::string lastError() {
  const char* text = OVC_GetLastError();
  // The text is copied before it is freed, and null gets a visible form so that it cannot pass for
  // an empty error.
  std::string copy = text ? text : "(null)";
  std::free(const_cast<char*>(text));
  return copy;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The condition is tested before the clock, so it is asked at least once even with a timeout of
  // zero, and once more after the last sleep.
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);  // between looks; nothing to wait on
  }
  return true;
}

}  // namespace ovc::faults
