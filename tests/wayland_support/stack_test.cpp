// The tests' Wayland session itself: it comes up, the real portal delivers
// the picture pixel for pixel, the fake portal fails where it is told to,
// and nothing of it outlives the object.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "wayland_stack.h"

namespace ovc::waylandsupport {
namespace {

// Starts the session in-process and checks it from outside by running ovc-portal-grab as a child
// process. The stack exports its addresses through the environment, which the child inherits, so
// each grab must run while a WaylandStack is alive. A run yields a wait status and the child's
// text, and the tests compare both with what the portal was set up to do. The stack's own log and
// process ids serve for what the child cannot see.
struct GrabRun {
  int status = -1;
  std::string output;  // stdout and stderr
};

std::string grabPath() { return stackProgram(OVC_WAYLAND_BIN_DIR "/ovc-portal-grab"); }

// ovc-portal-grab with `args`, as this process's user, against the stack.
GrabRun grab(std::vector<std::string> args = {}) {
  // The program path becomes argv[0]. The strings stay owned by args, so the raw pointers
  // collected after the fork remain valid until execv.
  args.insert(args.begin(), grabPath());
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. The run then shows exit code 127, which no test expects, and
    // _exit skips the exit handlers copied from the parent.
    _exit(127);
  }
  // The parent must drop its write end, or the read loop would never see end of file.
  close(out[1]);
  GrabRun run;
  char buffer[4096];
  // Draining the pipe before waitpid matters: a child that fills the pipe would block in write
  // while the parent waited for its exit.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, n);
  close(out[0]);
  waitpid(child, &run.status, 0);
  return run;
}

bool exitedWith(const GrabRun& run, int code) {
  // A status left at -1 has 0x7f in its low seven bits, so WIFEXITED is false and such a run
  // matches no exit code.
  return WIFEXITED(run.status) && WEXITSTATUS(run.status) == code;
}

TEST(WaylandStack, RealPortalGivesThePictureAndEverythingEndsWithTheStack) {
  std::vector<pid_t> pids;
  std::string dir;
  {
    WaylandStack stack;
    EXPECT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr);
    EXPECT_EQ(std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")),
              "unix:path=" + stack.value("XDG_RUNTIME_DIR") + "/bus");
    struct stat runtime {};
    ASSERT_EQ(stat(stack.value("XDG_RUNTIME_DIR").c_str(), &runtime), 0);
    EXPECT_EQ(runtime.st_mode & 0777, 0700u);
    EXPECT_EQ(runtime.st_uid, geteuid());

    const GrabRun run = grab();
    EXPECT_TRUE(exitedWith(run, 0)) << run.output;
    EXPECT_NE(run.output.find("node "), std::string::npos) << run.output;
    // The match spans the line break: the size must end one line and the verdict must start the
    // next.
    EXPECT_NE(run.output.find(" 1920x1080\npixel-exact"), std::string::npos) << run.output;

    for (const char* name :
         {"bus", "sway", "pipewire", "wireplumber", "portal", "portal-backend", "picture"}) {
      // The ids are noted while everything runs, since the stack is gone when they are checked.
      pids.push_back(stack.pid(name));
      EXPECT_TRUE(stack.running(name)) << name;
    }
    stack.kill("portal-backend");
    EXPECT_FALSE(stack.running("portal-backend"));
    EXPECT_TRUE(stack.running("sway"));
    dir = stack.value("WSTACK_DIR");
  }
  // Signal 0 delivers nothing and only asks whether the process exists. An unreaped zombie still
  // exists, so this also demands that the processes were reaped.
  for (pid_t pid : pids) EXPECT_NE(kill(pid, 0), 0) << pid;
  EXPECT_NE(access(dir.c_str(), F_OK), 0) << dir;
}

// fakeArgs must not be empty: its first entry labels the case and selects the extra check for the
// vanishing portal.
struct FakeCase {
  std::vector<std::string> fakeArgs;
  std::vector<std::string> grabArgs;
  int exitCode;
  std::string says;
};

TEST(WaylandStack, FakePortalFailsWhereItIsTold) {
  const std::vector<FakeCase> cases = {
      {{"--start-response=1"}, {}, 1, "Start: response 1"},
      {{"--start-response=2"}, {}, 1, "Start: response 2"},
      {{"--error-at=SelectSources"},
       {},
       1,
       "SelectSources: GDBus.Error:org.freedesktop.portal.Error.Failed: the fake portal refuses"},
      {{"--vanish-at=Start"}, {}, 1, "Start: "},
      {{"--no-screencast"}, {}, 1, "CreateSession: GDBus.Error:org.freedesktop.DBus.Error.Unknown"},
      {{"--close-after-start=50", "--node=77", "--size=800x600"},
       {"--wait-closed"},
       0,
       "node 77 800x600\nsession closed"},
  };
  for (const auto& c : cases) {
    WaylandStackOptions options;
    options.portal = WaylandStackOptions::Portal::Fake;
    options.fakePortalArgs = c.fakeArgs;
    options.picture = false;
    // A new stack for each case, destroyed at the end of the iteration, so no portal state carries
    // over.
    WaylandStack stack(options);
    const GrabRun run = grab(c.grabArgs);
    SCOPED_TRACE(c.fakeArgs.front());
    EXPECT_TRUE(exitedWith(run, c.exitCode)) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    if (c.fakeArgs.front() == "--vanish-at=Start") {
      EXPECT_NE(stack.log("portal").find("vanishing"), std::string::npos);
    }
  }
}

TEST(WaylandStack, FakePortalClosesSessionsOnSigusr1AndLogsTheCalls) {
  WaylandStackOptions options;
  options.portal = WaylandStackOptions::Portal::Fake;
  options.picture = false;
  WaylandStack stack(options);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // Forked by hand because grab() returns only after the child has ended, while here the signal
  // must arrive during its run.
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    const std::string path = grabPath();
    execl(path.c_str(), path.c_str(), "--wait-closed", nullptr);
    _exit(127);
  }
  close(out[1]);
  char line[256] = {};
  // Blocks until the child prints. If it ends without output, read returns 0 and the test stops
  // here instead of signalling too early.
  ASSERT_GT(read(out[0], line, sizeof line - 1), 0);  // "node ...": Start was answered
  EXPECT_EQ(kill(stack.pid("portal"), SIGUSR1), 0);
  int status = 0;
  // The read end stays open until the child is gone; closed earlier, a further line from the child
  // would raise SIGPIPE.
  waitpid(child, &status, 0);
  close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string log = stack.log("portal");
  EXPECT_NE(log.find("SelectSources (objectpath '/org/freedesktop/portal/desktop/session/"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("'cursor_mode': <uint32 1>"), std::string::npos) << log;
  EXPECT_NE(log.find("closed /org/freedesktop/portal/desktop/session/"), std::string::npos) << log;
}

}  // namespace
}  // namespace ovc::waylandsupport
