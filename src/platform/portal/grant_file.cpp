#include "platform/portal/grant_file.h"

#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/portal/portal_error.h"
#include "platform/runtime/log.h"

namespace ovc::platform::portal {
namespace {

constexpr const char* kFolder = "OrvantaCapture";
constexpr size_t kMaxNameStem = 64;
constexpr size_t kMaxToken = 4096;  // the portal's are UUIDs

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
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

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
Fd openFolder(std::string& why) {
  const std::string home = stateHome();
  if (home.empty()) {
    why = "no home folder";
    return Fd();
  }
  const std::string folder = home + "/" + kFolder;
  if (!makeFolders(home)) {
    why = home + ": " + errnoText(errno);
    return Fd();
  }
  Fd parent(open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent || (mkdirat(parent.get(), kFolder, 0700) != 0 && errno != EEXIST)) {
    why = folder + ": " + errnoText(errno);
    return Fd();
  }
  Fd fd(openat(parent.get(), kFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!fd || fstat(fd.get(), &info) != 0) {
    why = folder + ": " + errnoText(errno);
    return Fd();
  }
  if (info.st_uid != geteuid()) {
    why = folder + " belongs to another user";
    return Fd();
  }
  if ((info.st_mode & 07777) != 0700 && fchmod(fd.get(), 0700) != 0) {
    why = folder + ": " + errnoText(errno);
    return Fd();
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

bool notKeptSaid = false;

void sayOnceNotKept(const std::string& why) {
  if (notKeptSaid) return;
  notKeptSaid = true;
  logLine("[OrvantaCapture] The screen-share grant is kept for this run only: ", why);
}

}  // namespace

void resetGrantStateForTests() {
  memoryGrant().clear();
  notKeptSaid = false;
}

std::string grantFileName(const std::string& executable) {
  const size_t slash = executable.rfind('/');
  std::string stem = executable.substr(slash == std::string::npos ? 0 : slash + 1);
  if (stem.size() > kMaxNameStem) stem.resize(kMaxNameStem);
  for (char& c : stem) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (!plain) c = '_';
  }
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, executable.c_str(), -1);
  const std::string hash(digest, 16);
  g_free(digest);
  return stem + "-" + hash + ".token";
}

std::string loadGrant() {
  // A grant that could not be written out is newer than the file.
  if (!memoryGrant().empty()) return memoryGrant();
  std::string why;
  const Fd folder = openFolder(why);
  if (!folder) return memoryGrant();
  const std::string executable = executablePath();
  if (executable.empty()) return memoryGrant();
  return readToken(folder.get(), grantFileName(executable));
}

void keepGrant(const std::string& token) {
  std::string why;
  const Fd folder = openFolder(why);
  const std::string executable = executablePath();
  if (folder && executable.empty()) why = "the program's path is unknown";
  if (folder && !executable.empty()) {
    const std::string name = grantFileName(executable);
    if (token.empty()) {
      if (unlinkat(folder.get(), name.c_str(), 0) == 0 || errno == ENOENT) {
        memoryGrant().clear();
        return;
      }
    } else if (writeToken(folder.get(), name, token)) {
      memoryGrant().clear();
      return;
    }
    why = stateHome() + "/" + kFolder + "/" + name + ": " + errnoText(errno);
  }
  if (!token.empty()) sayOnceNotKept(why);
  memoryGrant() = token;
}

}  // namespace ovc::platform::portal
