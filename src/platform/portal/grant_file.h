#pragma once

// The user's grant to share the screen, kept for the host program across its
// runs: the restore token that the portal hands back for persist_mode 2, in
// $XDG_STATE_HOME/OrvantaCapture/ (default ~/.local/state/OrvantaCapture/),
// one file per program, named for the path of its executable, so that one
// program's grant is never another's. The folder is 0700 and the file 0600,
// both the user's own; neither is reached through a symbolic link. A file
// is replaced whole (a temporary file, synced, then renamed), so that a crash
// never leaves half a token. Deleting the file forgets the grant.
//
// Where the folder cannot be used safely the grant is kept in memory for
// the life of the process only, and that is said once in the log.
//
// A token serves once: the portal deletes it when a session asks to be
// restored with it and hands a new one back with that session's start. So
// the program's processes take turns: a lock file beside the grant's
// ("<name>.lock", as safe as the grant's own) is locked (flock) from reading
// the token until the portal's answer is kept.

#include <optional>
#include <string>

namespace ovc::platform::portal {

// The grant kept for this program, or empty.
std::string loadGrant();
// Keeps `token` as this program's grant; an empty one forgets it.
void keepGrant(const std::string& token);

// This program's grant lock while it is held; let go when the object goes.
// One that holds nothing stands for a lock that cannot be had (the lock file
// is unsafe or the folder unusable: said once in the log), so that the grant
// is still used.
class GrantLock {
 public:
  GrantLock() = default;
  ~GrantLock();
  GrantLock(GrantLock&& other) noexcept;
  GrantLock& operator=(GrantLock&& other) noexcept;
  GrantLock(const GrantLock&) = delete;
  GrantLock& operator=(const GrantLock&) = delete;

 private:
  friend std::optional<GrantLock> tryLockGrant();
  explicit GrantLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Takes the lock unless another holder (another process, or another
// descriptor of this one) has it: then none. Never waits.
std::optional<GrantLock> tryLockGrant();

// The name of the grant file of the program whose executable is at the
// absolute path `executable`: its base name with only [A-Za-z0-9._-] kept
// (others become '_'), '-', 16 hex digits of the path's SHA-256, ".token".
// Never a path of its own: no '/', never "." or "..".
std::string grantFileName(const std::string& executable);
// The name of its lock file: the same, ending ".lock".
std::string grantLockFileName(const std::string& executable);

// Forgets the grant kept in memory and what the log was told, as a new
// process would: for tests that run several cases in one process.
void forgetGrantMemory();

}  // namespace ovc::platform::portal
