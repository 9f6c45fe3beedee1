#include "platform/portal/grant_file.h"

#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/portal/glib_ptr.h"
#include "platform/portal/portal_error.h"
#include "platform/runtime/expected.h"
#include "platform/runtime/log.h"

namespace ovc::platform::portal {
namespace {

constexpr const char* kFolder = "OrvantaCapture";
constexpr size_t kMaxNameStem = 64;
constexpr size_t kMaxToken = 4096;  // the portal's are UUIDs
constexpr const char* kTokenSuffix = ".token";
constexpr const char* kLockSuffix = ".lock";

// Closes a descriptor when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Why a grant's file cannot be used; said in the log, never to the host.
Error unusable(std::string why) { return portalError(ErrorCode::portalFailed, std::move(why)); }

// XDG_STATE_HOME when it is absolute (a relative one is to be ignored), else
// ~/.local/state; empty without a home.
std::string stateHome() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return state;
  std::string home;
  if (const char* env = std::getenv("HOME"); env && env[0] == '/') {
    home = env;
  } else {
    passwd entry{}, *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/') {
      home = found->pw_dir;
    }
  }
  return home.empty() ? std::string() : home + "/.local/state";
}

std::string executablePath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, size_t(n)) : std::string();
}

// Makes `path` and the folders above it that are missing, 0700 as the XDG
// base directories want them.
bool makeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

// The folder of the grants, opened; made when missing. Its last step is
// never a symbolic link, and it must be the user's own: a folder of someone
// else's is refused, one of ours with wider rights is narrowed to 0700.
Expected<Fd> openFolder() {
  const std::string home = stateHome();
  if (home.empty()) return unusable("no home folder");
  const std::string folder = home + "/" + kFolder;
  if (!makeFolders(home)) return unusable(home + ": " + errnoText(errno));
  Fd parent(open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent || (mkdirat(parent.get(), kFolder, 0700) != 0 && errno != EEXIST)) {
    return unusable(folder + ": " + errnoText(errno));
  }
  Fd fd(openat(parent.get(), kFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!fd || fstat(fd.get(), &info) != 0) return unusable(folder + ": " + errnoText(errno));
  if (info.st_uid != geteuid()) return unusable(folder + " belongs to another user");
  if ((info.st_mode & 07777) != 0700 && fchmod(fd.get(), 0700) != 0) {
    return unusable(folder + ": " + errnoText(errno));
  }
  return fd;
}

// Printable ASCII without spaces, as the portal's tokens are.
bool plausibleToken(std::string_view token) {
  return !token.empty() && token.size() <= kMaxToken &&
         std::ranges::all_of(token, [](char c) { return c >= 0x21 && c <= 0x7e; });
}

std::string readToken(int folder, const std::string& name) {
  Fd fd(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
      info.st_size > off_t(kMaxToken + 1)) {
    return {};
  }
  std::string token(size_t(info.st_size), '\0');
  const ssize_t n = read(fd.get(), token.data(), token.size());
  if (n != ssize_t(token.size())) return {};
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  return plausibleToken(token) ? token : std::string();
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Replaces the file whole: a new file beside it, synced, renamed over it.
bool writeToken(int folder, const std::string& name, const std::string& token) {
  const std::string temporary = name + ".new" + std::to_string(getpid());
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int raw = openat(folder, temporary.c_str(), kFlags, 0600);
  if (raw < 0 && errno == EEXIST) {  // left by a crash of a process of this pid
    unlinkat(folder, temporary.c_str(), 0);
    raw = openat(folder, temporary.c_str(), kFlags, 0600);
  }
  Fd fd(raw);
  const bool written = fd && fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), token + "\n") &&
                       fsync(fd.get()) == 0 &&
                       renameat(folder, temporary.c_str(), folder, name.c_str()) == 0;
  if (!written) {
    if (fd) unlinkat(folder, temporary.c_str(), 0);
    return false;
  }
  fsync(folder);
  return true;
}

// Where the file cannot be kept: for the life of the process only.
std::string& memoryGrant() {
  static auto* grant = new std::string;
  return *grant;
}

bool& notKeptSaid() {
  static bool said = false;
  return said;
}

bool& notLockedSaid() {
  static bool said = false;
  return said;
}

void sayOnce(bool& said, const char* what, const std::string& why) {
  if (said) return;
  said = true;
  logLine(std::string("[OrvantaCapture] ") + what, why);
}

// The grant's lock file, opened (made when missing) with the care of the
// grant's own: never through a link, never a FIFO or a device, the user's
// own, 0600.
Expected<Fd> openLockFile(const Fd& folder) {
  const std::string executable = executablePath();
  if (executable.empty()) return unusable("the program's path is unknown");
  const std::string name = grantLockFileName(executable);
  const std::string path = stateHome() + "/" + kFolder + "/" + name;
  Fd fd(openat(folder.get(), name.c_str(),
               O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  struct stat info {};
  if (!fd || fstat(fd.get(), &info) != 0) return unusable(path + ": " + errnoText(errno));
  if (!S_ISREG(info.st_mode)) return unusable(path + " is not a regular file");
  if (info.st_uid != geteuid()) return unusable(path + " belongs to another user");
  if ((info.st_mode & 07777) != 0600 && fchmod(fd.get(), 0600) != 0) {
    return unusable(path + ": " + errnoText(errno));
  }
  return fd;
}

}  // namespace

std::string grantFileName(const std::string& executable) {
  const size_t slash = executable.rfind('/');
  std::string stem = executable.substr(slash == std::string::npos ? 0 : slash + 1);
  if (stem.size() > kMaxNameStem) stem.resize(kMaxNameStem);
  for (char& c : stem) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (!plain) c = '_';
  }
  const GlibPtr<char> digest(
      g_compute_checksum_for_string(G_CHECKSUM_SHA256, executable.c_str(), -1));
  const std::string hash(digest.get(), 16);
  return stem + "-" + hash + kTokenSuffix;
}

std::string loadGrant() {
  // A grant that could not be written out is newer than the file.
  if (!memoryGrant().empty()) return memoryGrant();
  const Expected<Fd> folder = openFolder();
  if (!folder) return memoryGrant();
  const std::string executable = executablePath();
  if (executable.empty()) return memoryGrant();
  return readToken(folder->get(), grantFileName(executable));
}

void keepGrant(const std::string& token) {
  Expected<Fd> folder = openFolder();
  const std::string executable = executablePath();
  std::string why = folder ? "the program's path is unknown" : folder.error().message;
  if (folder && !executable.empty()) {
    const std::string name = grantFileName(executable);
    if (token.empty()) {
      if (unlinkat(folder->get(), name.c_str(), 0) == 0 || errno == ENOENT) {
        memoryGrant().clear();
        return;
      }
    } else if (writeToken(folder->get(), name, token)) {
      memoryGrant().clear();
      return;
    }
    why = stateHome() + "/" + kFolder + "/" + name + ": " + errnoText(errno);
  }
  if (!token.empty())
    sayOnce(notKeptSaid(), "The screen-share grant is kept for this run only: ", why);
  memoryGrant() = token;
}

GrantLock::GrantLock(GrantLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

GrantLock& GrantLock::operator=(GrantLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

GrantLock::~GrantLock() {
  if (fd_ >= 0) close(fd_);  // lets go of the lock
}

std::optional<GrantLock> tryLockGrant() {
  // Without the folder the grant lives in this process's memory, which no
  // other run shares: nothing to lock.
  const Expected<Fd> folder = openFolder();
  if (!folder) return GrantLock();
  Expected<Fd> lock = openLockFile(*folder);
  if (!lock) {
    // The grant is then unguarded against them: better than no capture.
    sayOnce(notLockedSaid(),
            "The screen-share grant is not locked against the program's other runs: ",
            lock.error().message);
    return GrantLock();
  }
  if (flock(lock->get(), LOCK_EX | LOCK_NB) == 0) return GrantLock(lock->release());
  if (errno == EWOULDBLOCK) return std::nullopt;
  sayOnce(
      notLockedSaid(),
      "The screen-share grant is not locked against the program's other runs: ", errnoText(errno));
  return GrantLock();
}

std::string grantLockFileName(const std::string& executable) {
  std::string name = grantFileName(executable);
  name.replace(name.size() - std::string_view(kTokenSuffix).size(), std::string::npos, kLockSuffix);
  return name;
}

void forgetGrantMemory() {
  memoryGrant().clear();
  notKeptSaid() = false;
  notLockedSaid() = false;
}

}  // namespace ovc::platform::portal
