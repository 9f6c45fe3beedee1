/*
 * Starts child processes, collects their output and makes sure they are reaped. Starting one
 * reports exec failures to the caller through a pipe, so a returned pid means the program was
 * really executed. The waiting functions share one pattern: they poll with the time left until a
 * steady-clock deadline and look again after each wakeup.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX asks for it

namespace ovc::paint {
namespace {

std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // The name keeps its "=", so an extra "HOME=/tmp" replaces "HOME=/root" but leaves
    // "HOMEPAGE=x" alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
      return x.compare(0, name.size(), name) == 0;
    });
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The result points into the strings' own buffers, so they must outlive it unchanged; exec needs
// the null at the end.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  p.reserve(strings.size() + 1);
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

// On Linux the parent-death signal follows the thread that forked, so call this from a thread that
// lives as long as the child is needed.
pid_t spawn(const ChildSetup& setup) {
  // Everything the child needs is made here: after fork() it makes only
  // async-signal-safe calls, since the library's threads may hold any lock.
  std::vector<std::string> args = setup.argv;
  std::vector<std::string> env = environmentWith(setup.environment);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  // Tells the parent whether exec failed: closed by a successful exec.
  int execStatus[2];
  if (pipe2(execStatus, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid < 0) {
    close(execStatus[0]);
    close(execStatus[1]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // Never outlive the test, whatever becomes of it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl() took effect, no signal would come; a changed parent pid
    // reveals that.
    if (getppid() != parent) _exit(127);
    // The signal mask survives fork and exec: a child inheriting a blocked SIGTERM would not react
    // to terminate() until its SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The original descriptor closes on exec, while the copies made by dup2() do not carry that
    // flag and stay open.
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(devNull, 0);
    dup2(setup.stdoutFd >= 0 ? setup.stdoutFd : devNull, 1);
    dup2(setup.stderrFd >= 0 ? setup.stderrFd : devNull, 2);
    if (setup.keepFd >= 0) fcntl(setup.keepFd, F_SETFD, 0);
    execvpe(argv[0], argv.data(), envp.data());
    const int error = errno;
    (void)!write(execStatus[1], &error, sizeof error);
    _exit(127);
  }
  // While the parent held this end open, the read below would never see end of file after a
  // successful exec.
  close(execStatus[1]);
  int error = 0;
  ssize_t n;
  while ((n = read(execStatus[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(execStatus[0]);
  // Zero bytes mean exec closed the pipe; otherwise the child's errno arrived, and the child is
  // reaped before throwing.
  if (n > 0) {
    waitpid(pid, nullptr, 0);
    throw std::runtime_error("cannot run " + setup.argv[0] + ": " + std::strerror(error));
  }
  return pid;
}

// Checks the child before the deadline, so one already past still reaps a child that has ended. On
// false, `status` is left untouched.
bool reapBy(pid_t pid, Clock::time_point deadline, int* status) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  for (;;) {
    int s = 0;
    const pid_t r = waitpid(pid, &s, WNOHANG);
    if (r == pid) {
      if (status) *status = s;
      ended = true;
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline) break;
    if (pidfd >= 0) {
      // A pidfd turns readable when the process ends. The result of poll() can be ignored, since
      // waitpid() decides on the next round.
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, millisLeft(deadline));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no pidfd: look again
    }
  }
  if (pidfd >= 0) close(pidfd);
  return ended;
}

void terminate(pid_t& pid, int signal) {
  // kill() takes zero and negative pids as process groups or everyone; the -1 stored below makes a
  // repeated call do nothing.
  if (pid <= 0) return;
  kill(pid, signal);
  if (!reapBy(pid, Clock::now() + std::chrono::seconds(5))) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid = -1;
}

// Reads in blocks, so whatever follows the newline in the same block is discarded: "7\nready"
// gives "7". Call it once per descriptor.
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

// pread() leaves the file offset alone, which a child writing through an inherited descriptor
// shares.
std::string contentsOf(int fd) {
  std::string text;
  char buffer[16384];
  ssize_t n;
  off_t offset = 0;
  while ((n = pread(fd, buffer, sizeof buffer, offset)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

int millisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Never negative, because poll() would take that as waiting without limit.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace ovc::paint
