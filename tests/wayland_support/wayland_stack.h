#pragma once

// The tests' headless Wayland session (wayland_stack.sh) from a gtest: the
// object starts it through the wayland-stack launcher, points this process's
// environment at it (WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS,
// XDG_RUNTIME_DIR, PIPEWIRE_RUNTIME_DIR, SWAYSOCK; DISPLAY with xwayland) and
// ends it, by the launcher's pid, when it goes. The process must already run
// as the stack's user: see becomeStackUser().

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace ovc::waylandsupport {

struct WaylandStackOptions {
  enum class Portal { Real, Fake, None };
  // GNOME: mutter instead of sway, with xdg-desktop-portal-gnome, whose
  // "Screen Share" dialog a DialogAnswerer answers (no fake portal there).
  enum class Desktop { Sway, Gnome };
  Portal portal = Portal::Real;
  Desktop desktop = Desktop::Sway;
  std::vector<std::string> fakePortalArgs;  // options of ovc-fake-portal
  bool picture = true;                      // the test picture, fullscreen
  bool animate = false;                     // ... with its square moving
  // sway with a rootless Xwayland (DISPLAY=:0) in a mount and network
  // namespace of its own, and nothing else; needs root.
  bool xwayland = false;
  std::chrono::milliseconds startTimeout{30000};
};

class WaylandStack {
 public:
  // Returns once every process is up (and the picture shown). Throws
  // std::runtime_error, with what the launcher said, when it did not come up.
  explicit WaylandStack(const WaylandStackOptions& options = {});
  ~WaylandStack();
  WaylandStack(const WaylandStack&) = delete;
  WaylandStack& operator=(const WaylandStack&) = delete;

  // The pid of one of its processes: "sway" (or "mutter"), "pipewire", "wireplumber",
  // "portal" (xdg-desktop-portal or the fake), "portal-backend", "picture", ...
  pid_t pid(const std::string& name) const;
  // Whether that process still runs (a zombie that its parent, the launcher,
  // has not reaped yet counts as gone).
  bool running(const std::string& name) const;
  // Sends `signal` to that process and waits until it is gone.
  void kill(const std::string& name, int signal = SIGKILL);
  // Moves this process into the namespaces of an xwayland stack, where its
  // DISPLAY is. Only while this process has a single thread (before the
  // library runs), and before becomeStackUser().
  void enterNamespace();
  // What that process wrote so far (stdout and stderr).
  std::string log(const std::string& name) const;
  // A value the launcher printed (WAYLAND_DISPLAY, WSTACK_DIR, ...).
  const std::string& value(const std::string& name) const;

 private:
  void stop();

  pid_t launcher_ = -1;
  int launcherInput_ = -1;  // its stdin: closing it ends the stack
  std::map<std::string, std::string> values_;
  std::map<std::string, pid_t> pids_;
};

// For main() of a test that runs a host against the stack: when this process
// runs as root, it copies the stack's scripts and helpers to a folder the
// stack's user reaches, then becomes that user (OVC_WAYLAND_UID, else 65534)
// for good. The portal serves only processes of its own user, whose /proc
// it can read, and Xwayland admits only its own user. `programs` (paths) are
// copied along: find them again with stackProgram(). Either way
// XDG_STATE_HOME then points at a fresh folder of this process, where the
// hosts it runs keep their grants.
void becomeStackUser(const std::vector<std::string>& programs = {});

// Where the program `path` (one of the helpers, or one passed to
// becomeStackUser) is for this process: its copy, else `path` itself.
std::string stackProgram(const std::string& path);

}  // namespace ovc::waylandsupport
