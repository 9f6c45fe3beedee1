#include "private_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ovc::paint {
namespace {

using Clock = std::chrono::steady_clock;

struct Spawned {
  pid_t pid = -1;
  int stdoutFd = -1;  // reading end of the child's stdout, when asked for
};

// What the child is given, prepared before fork(): after it, in the child,
// only async-signal-safe calls happen.
struct ChildSetup {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // the whole environment
  int keepFd = -1;               // stays open across exec
  int stderrFd = -1;             // -1: /dev/null
  bool pipeStdout = false;
};

std::vector<std::string> environmentWith(const std::string& name, const std::string& value) {
  std::vector<std::string> env;
  const std::string prefix = name + "=";
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
  env.push_back(prefix + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

Spawned spawn(ChildSetup setup) {
  std::vector<char*> argv = pointers(setup.argv);
  std::vector<char*> envp = pointers(setup.env);
  int out[2] = {-1, -1};
  if (setup.pipeStdout && pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  // Tells the parent whether exec failed: closed by a successful exec.
  int execStatus[2];
  if (pipe2(execStatus, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Never outlive the test, whatever becomes of it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(devNull, 0);
    if (setup.pipeStdout) dup2(out[1], 1);
    dup2(setup.stderrFd >= 0 ? setup.stderrFd : devNull, 2);
    if (setup.keepFd >= 0) fcntl(setup.keepFd, F_SETFD, 0);
    execvpe(argv[0], argv.data(), envp.data());
    const int error = errno;
    (void)!write(execStatus[1], &error, sizeof error);
    _exit(127);
  }
  close(execStatus[1]);
  int error = 0;
  ssize_t n;
  while ((n = read(execStatus[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(execStatus[0]);
  if (setup.pipeStdout) close(out[1]);
  if (n > 0) {
    waitpid(pid, nullptr, 0);
    if (setup.pipeStdout) close(out[0]);
    throw std::runtime_error("cannot run " + setup.argv[0] + ": " + std::strerror(error));
  }
  return Spawned{pid, setup.pipeStdout ? out[0] : -1};
}

int millisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The first line the child writes on `fd`, without its newline; nothing when
// the child closed it first or the deadline passed.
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
    if (n <= 0) return std::nullopt;
    line.append(buffer, static_cast<size_t>(n));
    if (const auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
}

// Waits for `pid` to end, within the deadline; true when it did (and is reaped).
bool reapBy(pid_t pid, Clock::time_point deadline) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    const pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) break;
    if (Clock::now() >= deadline) {
      if (pidfd >= 0) close(pidfd);
      return false;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, millisLeft(deadline));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no pidfd: look again
    }
  }
  if (pidfd >= 0) close(pidfd);
  return true;
}

void terminate(pid_t& pid, int signal) {
  if (pid <= 0) return;
  kill(pid, signal);
  if (!reapBy(pid, Clock::now() + std::chrono::seconds(5))) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid = -1;
}

std::string contentsOf(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  off_t offset = 0;
  while ((n = pread(fd, buffer, sizeof buffer, offset)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

bool answers(const std::string& name) {
  xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
  bool ok = !xcb_connection_has_error(c);
  if (ok) {
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    ok = !xcb_connection_has_error(c);
  }
  xcb_disconnect(c);
  return ok;
}

}  // namespace

PrivateDisplay::PrivateDisplay(const PrivateDisplayOptions& options) {
  const auto deadline = Clock::now() + options.startTimeout;
  int displayFd[2];
  if (pipe2(displayFd, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  const int log = memfd_create("xvfb-log", MFD_CLOEXEC);

  ChildSetup server;
  server.argv = {"Xvfb", "-displayfd", std::to_string(displayFd[1]), "-screen", "0",
                 std::to_string(options.width) + "x" + std::to_string(options.height) + "x24",
                 "-noreset", "-nolisten", "tcp"};
  for (char** e = environ; *e; ++e) server.env.emplace_back(*e);
  server.keepFd = displayFd[1];
  server.stderrFd = log;
  try {
    server_ = spawn(server).pid;
  } catch (...) {
    close(displayFd[0]);
    close(displayFd[1]);
    if (log >= 0) close(log);
    throw;
  }
  close(displayFd[1]);

  // -displayfd: the server picks a free number and writes it once it accepts clients.
  const std::optional<std::string> number = readLine(displayFd[0], deadline);
  close(displayFd[0]);
  if (!number || number->empty() || number->find_first_not_of("0123456789") != std::string::npos ||
      !answers(":" + *number)) {
    terminate(server_, SIGTERM);
    const std::string words = log >= 0 ? contentsOf(log) : "";
    if (log >= 0) close(log);
    throw std::runtime_error("Xvfb did not start:\n" + words);
  }
  if (log >= 0) close(log);
  name_ = ":" + *number;

  if (options.painter.empty()) return;
  ChildSetup painter;
  painter.argv = {options.painter};
  painter.argv.insert(painter.argv.end(), options.painterArgs.begin(), options.painterArgs.end());
  painter.env = environmentWith("DISPLAY", name_);
  painter.stderrFd = 2;
  painter.pipeStdout = true;
  try {
    const Spawned spawned = spawn(painter);
    painter_ = spawned.pid;
    painterStdout_ = spawned.stdoutFd;
  } catch (...) {
    stopAll();
    throw;
  }
  const std::optional<std::string> line = readLine(painterStdout_, deadline);
  if (line != "ready") {
    stopAll();
    throw std::runtime_error("the painter did not get ready: " + options.painter);
  }
}

PrivateDisplay::~PrivateDisplay() { stopAll(); }

void PrivateDisplay::killServer(int signal) { terminate(server_, signal); }

void PrivateDisplay::stopAll() {
  terminate(painter_, SIGTERM);
  if (painterStdout_ >= 0) close(painterStdout_);
  painterStdout_ = -1;
  terminate(server_, SIGTERM);
}

}  // namespace ovc::paint
