#include "wayland_stack.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ovc::waylandsupport {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Where the launcher and the helper binaries are: the copies that
// becomeStackUser() made, else the source and build folders.
std::string supportDir() {
  const char* copied = std::getenv("OVC_WAYLAND_SUPPORT");
  return copied != nullptr ? copied : OVC_WAYLAND_SUPPORT_DIR;
}

std::string binDir() {
  const char* copied = std::getenv("OVC_WAYLAND_BIN");
  return copied != nullptr ? copied : OVC_WAYLAND_BIN_DIR;
}

std::vector<std::string> launcherArgs(const WaylandStackOptions& options) {
  std::vector<std::string> args{"bash", supportDir() + "/wayland-stack", "--portal"};
  switch (options.portal) {
    case WaylandStackOptions::Portal::Real: args.push_back("real"); break;
    case WaylandStackOptions::Portal::Fake: args.push_back("fake"); break;
    case WaylandStackOptions::Portal::None: args.push_back("none"); break;
  }
  if (options.desktop == WaylandStackOptions::Desktop::Gnome) {
    args.insert(args.end(), {"--desktop", "gnome"});
  }
  if (!options.fakePortalArgs.empty()) {
    std::string joined;
    for (const auto& arg : options.fakePortalArgs) joined += (joined.empty() ? "" : " ") + arg;
    args.insert(args.end(), {"--fake-args", joined});
  }
  if (options.xwayland) {
    return {"bash", supportDir() + "/wayland-stack", "--xwayland"};
  }
  if (options.animate) {
    args.push_back("--animate");
  } else if (options.picture) {
    args.push_back("--picture");
  }
  return args;
}

// One line of `fd` (without its newline), or false at its end or the deadline.
bool readLine(int fd, std::string& line, Clock::time_point deadline) {
  line.clear();
  char c;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return false;
    const ssize_t n = read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    line += c;
  }
}

// Read with plain calls: a process that ends meanwhile fails the read with
// ESRCH, which a stream would throw.
bool isGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buffer[512];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  if (n <= 0) return true;
  const std::string content(buffer, static_cast<size_t>(n));
  const auto paren = content.rfind(')');
  return paren == std::string::npos || content.compare(paren + 2, 1, "Z") == 0;
}

}  // namespace

WaylandStack::WaylandStack(const WaylandStackOptions& options) {
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
    throw std::runtime_error("wayland stack: no pipe");
  }
  std::vector<std::string> args = launcherArgs(options);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string bin = "OVC_WAYLAND_BIN=" + binDir();
  const pid_t parent = getpid();
  launcher_ = fork();
  if (launcher_ < 0) throw std::runtime_error("wayland stack: fork failed");
  if (launcher_ == 0) {
    // The launcher ends the stack when this process dies, however it dies.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    putenv(const_cast<char*>(bin.c_str()));
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  launcherInput_ = toChild[1];
  const int output = fromChild[0];

  const auto deadline = Clock::now() + options.startTimeout;
  std::string line, said;
  bool ready = false;
  while (readLine(output, line, deadline)) {
    if (line == "ready") {
      ready = true;
      break;
    }
    said += line + "\n";
    const auto eq = line.find('=');
    if (eq != std::string::npos) values_[line.substr(0, eq)] = line.substr(eq + 1);
  }
  close(output);
  if (!ready) {
    stop();
    throw std::runtime_error("wayland stack did not come up (its errors are on stderr)\n" + said);
  }
  std::istringstream pids(value("WSTACK_PIDS"));
  std::string entry;
  while (pids >> entry) {
    const auto eq = entry.find('=');
    pids_[entry.substr(0, eq)] = std::stoi(entry.substr(eq + 1));
  }
  for (const char* name : {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                           "PIPEWIRE_RUNTIME_DIR", "SWAYSOCK", "DISPLAY"}) {
    const auto it = values_.find(name);
    if (it != values_.end()) {
      setenv(name, it->second.c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
}

WaylandStack::~WaylandStack() { stop(); }

void WaylandStack::stop() {
  // The end of its input stops the launcher also when this process has
  // become another user than the launcher's and cannot signal it.
  if (launcherInput_ >= 0) {
    close(launcherInput_);
    launcherInput_ = -1;
  }
  if (launcher_ > 0) {
    ::kill(launcher_, SIGTERM);
    int status;
    while (waitpid(launcher_, &status, 0) < 0 && errno == EINTR) {
    }
    launcher_ = -1;
  }
}

pid_t WaylandStack::pid(const std::string& name) const {
  const auto it = pids_.find(name);
  if (it == pids_.end()) throw std::runtime_error("wayland stack: no process " + name);
  return it->second;
}

bool WaylandStack::running(const std::string& name) const { return !isGone(pid(name)); }

void WaylandStack::kill(const std::string& name, int signal) {
  const pid_t target = pid(name);
  ::kill(target, signal);
  // Not our child, but the launcher's, which reaps it: poll until it is gone.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!isGone(target)) {
    if (Clock::now() > deadline) throw std::runtime_error("wayland stack: " + name + " stays");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void WaylandStack::enterNamespace() {
  for (const char* kind : {"mnt", "net"}) {
    const std::string path = "/proc/" + value("WSTACK_NS_PID") + "/ns/" + kind;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, 0) != 0) {
      throw std::runtime_error("cannot enter " + path + ": " + std::strerror(errno));
    }
    close(fd);
  }
}

std::string WaylandStack::log(const std::string& name) const {
  std::ifstream in(value("WSTACK_DIR") + "/log/" + name + ".log");
  return {std::istreambuf_iterator<char>(in), {}};
}

const std::string& WaylandStack::value(const std::string& name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) throw std::runtime_error("wayland stack: no value " + name);
  return it->second;
}

std::string stackProgram(const std::string& path) {
  const char* copies = std::getenv("OVC_WAYLAND_SUPPORT");
  if (copies == nullptr) return path;
  const fs::path copy = fs::path(copies) / fs::path(path).filename();
  return fs::exists(copy) ? copy.string() : path;
}

namespace {

// The grants that hosts keep under XDG_STATE_HOME go to a folder of this
// process, never to the files of whoever runs the tests.
void usePrivateStateHome() {
  char dir[] = "/tmp/ovc-state.XXXXXX";
  if (mkdtemp(dir) == nullptr) throw std::runtime_error("no folder for the state of the tests");
  setenv("XDG_STATE_HOME", dir, 1);
  static const std::string state = dir;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(state, ignored);
  });
}

}  // namespace

void becomeStackUser(const std::vector<std::string>& programs) {
  if (geteuid() != 0) return usePrivateStateHome();
  const char* wanted = std::getenv("OVC_WAYLAND_UID");
  const uid_t uid = wanted != nullptr ? uid_t(std::atoi(wanted)) : 65534;
  // A copy of what the stack runs, in a folder of that user: the checkout and
  // the build may lie where it cannot reach.
  char dir[] = "/tmp/ovc-wayland-support.XXXXXX";
  if (mkdtemp(dir) == nullptr) throw std::runtime_error("no folder for the stack's helpers");
  for (const char* file : {"wayland_stack.sh", "wayland-stack"}) {
    fs::copy_file(fs::path(supportDir()) / file, fs::path(dir) / file);
  }
  for (const auto& entry : fs::directory_iterator(binDir())) {
    if (entry.is_regular_file() &&
        (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none) {
      fs::copy_file(entry.path(), fs::path(dir) / entry.path().filename());
    }
  }
  for (const auto& program : programs) {
    fs::copy_file(program, fs::path(dir) / fs::path(program).filename());
  }
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (chown(entry.path().c_str(), uid, uid) != 0) throw std::runtime_error("chown failed");
  }
  if (chown(dir, uid, uid) != 0 || chmod(dir, 0755) != 0) throw std::runtime_error("chown failed");
  setenv("OVC_WAYLAND_SUPPORT", dir, 1);
  setenv("OVC_WAYLAND_BIN", dir, 1);
  if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
      setresuid(uid, uid, uid) != 0) {
    throw std::runtime_error(std::string("cannot become the stack's user: ") +
                             std::strerror(errno));
  }
  // A change of user makes the process undumpable: its /proc would then be
  // root's, which the portal (reading the caller's /proc/PID/root) and
  // LeakSanitizer (ptrace) cannot use.
  prctl(PR_SET_DUMPABLE, 1);
  usePrivateStateHome();
  static const std::string copies = dir;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(copies, ignored);
  });
}

}  // namespace ovc::waylandsupport
