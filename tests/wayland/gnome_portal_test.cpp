// The portal service on a GNOME desktop as its users have it: mutter with
// xdg-desktop-portal-gnome, whose real "Screen Share" dialog is answered
// with the pointer (DialogAnswerer), through the four functions and through
// ovc-grab, a host program of its own.

#include <OrvantaCapture.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "background_program.h"
#include "dialog_answerer.h"
#include "frame_recorder.h"
#include "picture_checks.h"
#include "run_command.h"
#include "wait_until.h"
#include "wayland_stack.h"

namespace ovc::gnometest {
namespace {

using namespace x11support;
using waylandsupport::BackgroundProgram;
using waylandsupport::DialogAnswer;
using waylandsupport::DialogAnswerer;
using waylandsupport::WaylandStack;
using waylandsupport::WaylandStackOptions;

// Where the answerer leaves the pointer, which the frames show.
constexpr Rect kPointerCorner{1888, 1048, 32, 32};

WaylandStackOptions gnome() {
  WaylandStackOptions options;
  options.desktop = WaylandStackOptions::Desktop::Gnome;
  return options;
}

FrameRecorder& capture() {
  FrameRecorder& recorder = FrameRecorder::make();
  OVC_StartCapture(0, 0, 0, 30, &FrameRecorder::onFrame, &recorder);
  return recorder;
}

// A start that the person at the dialog shares: whether they were asked and
// a frame came.
::testing::AssertionResult startSharedAtTheDialog() {
  DialogAnswerer person;
  FrameRecorder& frames = capture();
  if (!person.answered(kTimeout)) return ::testing::AssertionFailure() << person.output();
  if (!frames.waitForCount(1)) return ::testing::AssertionFailure() << "no frame: " << lastError();
  return ::testing::AssertionSuccess();
}

// A state folder of the test's own (inside the process's, which goes at its
// exit), so that a test never finds the grants of the tests before it when
// the binary runs whole.
class OwnStateHome {
 public:
  OwnStateHome() : previous_(std::getenv("XDG_STATE_HOME")) {
    std::string folder = previous_ + "/test.XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) throw std::runtime_error("no state folder");
    setenv("XDG_STATE_HOME", folder.c_str(), 1);
  }
  ~OwnStateHome() { setenv("XDG_STATE_HOME", previous_.c_str(), 1); }
  OwnStateHome(const OwnStateHome&) = delete;
  OwnStateHome& operator=(const OwnStateHome&) = delete;

 private:
  const std::string previous_;
};

class GnomePortalTest : public ::testing::Test {
 protected:
  void TearDown() override {
    OVC_StopCapture();
    waitUntil([] { return !OVC_IsCapturing(); });
  }
  OwnStateHome state_;
  WaylandStack stack_{gnome()};
};

// Cancel first: a Share would leave a grant that the next start restores.
TEST_F(GnomePortalTest, TheAnswerInTheDialogDecidesTheStart) {
  {
    DialogAnswerer person({.cancel = true});
    FrameRecorder& frames = capture();
    ASSERT_TRUE(person.answered(kTimeout)) << person.output();
    EXPECT_TRUE(waitUntil([] { return !OVC_IsCapturing(); }));
    EXPECT_EQ(lastError(), "Error Domain=OrvantaCapture.Portal Code=2 \"The user declined to "
                           "share the screen\"");
    EXPECT_EQ(frames.count(), 0u);
  }
  DialogAnswerer person;
  FrameRecorder& frames = capture();
  ASSERT_TRUE(person.answered(kTimeout)) << person.output();
  frames.expectSize(1920, 1080);
  // The first frames may still show the pointer on Share, before it is parked.
  const auto frame = frames.waitForFrame(
      [](const Frame& f) { return bool(matchesPicture(f, 0, 0, {kPointerCorner})); });
  ASSERT_TRUE(frame) << lastError();
  EXPECT_EQ(frames.firstFault(), "");
}

// A second start of the process finds the first one's grant: on the same bus
// connection the portal restores it without asking.
TEST_F(GnomePortalTest, ASecondStartOfTheProcessIsNotAskedAgain) {
  ASSERT_TRUE(startSharedAtTheDialog());
  OVC_StopCapture();
  FrameRecorder& frames = capture();  // nobody at the dialog now
  ASSERT_TRUE(frames.waitForCount(1)) << lastError();
  EXPECT_EQ(frames.firstFault(), "");
}

// A stop while the dialog is up: the dialog stays (closing it would crash
// xdg-desktop-portal-gnome 43), and the next start takes its answer.
TEST_F(GnomePortalTest, AStopDuringTheDialogLeavesTheNextStartWorking) {
  {
    DialogAnswerer person({.look = true});
    capture();
    ASSERT_TRUE(person.sawDialog(kTimeout)) << person.output();
    OVC_StopCapture();
  }
  EXPECT_TRUE(startSharedAtTheDialog());
  EXPECT_TRUE(stack_.running("portal-backend"));
}

// A daemon of the stack started again by the test, as the stack's user (this
// process is), in the stack's home.
BackgroundProgram restarted(const WaylandStack& stack, const char* program) {
  const std::string home = stack.value("WSTACK_DIR") + "/home";
  return BackgroundProgram({program}, {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                                       "XDG_DATA_HOME=" + home + "/.local/share"});
}

// Without a PipeWire daemon no cast can run: the start fails at once with a
// clear error and asks no one (xdg-desktop-portal-gnome would bring its
// dialog up for a grant it cannot restore, and a closed dialog costs the
// grant); once PipeWire is back, the kept grant restores without a dialog.
TEST_F(GnomePortalTest, APipeWireThatIsGoneFailsTheStartAndTheGrantSurvives) {
  ASSERT_TRUE(startSharedAtTheDialog());
  OVC_StopCapture();
  stack_.kill("wireplumber", SIGTERM);
  stack_.kill("pipewire", SIGTERM);
  {
    FrameRecorder& frames = capture();
    EXPECT_TRUE(waitUntil([] { return !OVC_IsCapturing(); })) << "the start never ended";
    EXPECT_NE(lastError().find("No PipeWire daemon answers"), std::string::npos) << lastError();
    EXPECT_EQ(frames.count(), 0u);
  }
  const BackgroundProgram pipewire = restarted(stack_, "pipewire");
  const std::string socket = std::string(std::getenv("PIPEWIRE_RUNTIME_DIR")) + "/pipewire-0";
  ASSERT_TRUE(waitUntil([&] { return access(socket.c_str(), F_OK) == 0; }));
  const BackgroundProgram wireplumber = restarted(stack_, "wireplumber");
  FrameRecorder& frames = capture();  // nobody at the dialog now
  EXPECT_TRUE(frames.waitForCount(1)) << lastError();
  EXPECT_TRUE(stack_.running("portal-backend"));
}

namespace fs = std::filesystem;

fs::path grantFolder() { return fs::path(std::getenv("XDG_STATE_HOME")) / "OrvantaCapture"; }

// The files of the folder whose names end in `suffix`.
std::vector<fs::path> filesEndingIn(const std::string& suffix) {
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(grantFolder(), error)) {
    const std::string name = entry.path().filename();
    if (name.size() >= suffix.size() && name.ends_with(suffix)) files.push_back(entry);
  }
  return files;
}

std::vector<fs::path> grantFiles() { return filesEndingIn(".token"); }

#ifdef OVC_GRAB

// One frame by ovc-grab, a host program of its own, in a process of its own.
::testing::AssertionResult grabsAFrame(std::chrono::milliseconds timeout = kTimeout) {
  const Finished run = runToEnd({OVC_GRAB, "--frames", "1"}, timeout);
  if (run.exited && run.status == 0) return ::testing::AssertionSuccess() << run.output;
  return ::testing::AssertionFailure() << "ovc-grab: " << run.output;
}

// The grant outlives the process, in a file of the user's that only the
// user can read, one per program: this test's own program is asked anew.
TEST_F(GnomePortalTest, TheGrantIsKeptForTheProgramInAFileOfTheUsers) {
  {
    DialogAnswerer person;
    EXPECT_TRUE(grabsAFrame());
    EXPECT_TRUE(person.answered(kTimeout)) << person.output();
  }
  struct stat folder {};
  ASSERT_EQ(lstat(grantFolder().c_str(), &folder), 0) << grantFolder();
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(folder.st_uid, geteuid());
  // The token, and the lock its users take turns on.
  for (const char* suffix : {".token", ".lock"}) {
    SCOPED_TRACE(suffix);
    const std::vector<fs::path> files = filesEndingIn(suffix);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind("ovc-grab-", 0), 0u) << files[0];
    struct stat file {};
    ASSERT_EQ(lstat(files[0].c_str(), &file), 0);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(file.st_uid, geteuid());
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(grantFolder()), {}), 2);

  EXPECT_TRUE(grabsAFrame());  // nobody at the dialog
  EXPECT_TRUE(grabsAFrame());  // each restore hands back a new token, which is kept

  EXPECT_TRUE(startSharedAtTheDialog());
}

// A token the portal does not take brings the dialog up once; the answer
// gives a new grant, which the next run uses.
TEST_F(GnomePortalTest, ARefusedGrantCostsExactlyOneDialog) {
  {
    DialogAnswerer person;
    ASSERT_TRUE(grabsAFrame());
  }
  ASSERT_EQ(grantFiles().size(), 1u);
  const fs::path file = grantFiles()[0];
  std::ofstream(file) << "not-a-grant-of-this-portal\n";
  {
    // A second dialog would find nobody, and ovc-grab no frame.
    DialogAnswerer person;
    EXPECT_TRUE(grabsAFrame());
    EXPECT_TRUE(person.answered(kTimeout)) << person.output();
  }
  std::ifstream in(file);
  std::string kept;
  std::getline(in, kept);
  EXPECT_NE(kept, "not-a-grant-of-this-portal");
  EXPECT_FALSE(kept.empty());
  EXPECT_TRUE(grabsAFrame());
}

// A person who takes 8 s to click Share still gets ovc-grab its frame: time in
// the dialog is no timeout, and ovc-grab says once that it waits for it.
TEST_F(GnomePortalTest, TimeInTheDialogIsNoTimeoutOfOvcGrab) {
  DialogAnswerer person({.after = 8s});
  const Finished run = runToEnd({OVC_GRAB, "--frames", "1"}, 60s);
  EXPECT_TRUE(run.exited && run.status == 0) << run.output;
  EXPECT_TRUE(person.answered(kTimeout)) << person.output();
  const std::string waiting = "ovc-grab: waiting for the desktop's sharing dialog\n";
  const size_t first = run.output.find(waiting);
  EXPECT_NE(first, std::string::npos) << run.output;
  EXPECT_EQ(run.output.find(waiting, first + 1), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("1 frame received"), std::string::npos) << run.output;
}

// A host that ends while its dialog is up: the portal closes its request and
// then its session, which crashes xdg-desktop-portal-gnome 43.1 (the request's
// close frees the dialog and the session's frees it again), and the bus starts
// the backend again for the next request. The next host's start waits for
// that, is asked, and captures.
TEST_F(GnomePortalTest, AHostThatEndsDuringTheDialogLeavesTheNextStartWorking) {
  {
    DialogAnswerer person({.look = true});
    const pid_t grab = fork();
    ASSERT_GE(grab, 0);
    if (grab == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(OVC_GRAB, OVC_GRAB, "--frames", "1", nullptr);
      _exit(127);
    }
    EXPECT_TRUE(person.sawDialog(kTimeout)) << person.output();
    kill(grab, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(grab, &status, 0), grab);
  }
  DialogAnswerer person;
  EXPECT_TRUE(grabsAFrame());
  EXPECT_TRUE(person.answered(kTimeout)) << person.output();
}

// "Remember this selection" unticked: no token comes and none is kept.
TEST_F(GnomePortalTest, AnUntickedRememberIsAskedAgain) {
  {
    DialogAnswerer person({.forget = true});
    ASSERT_TRUE(grabsAFrame());
    EXPECT_TRUE(person.answered(kTimeout)) << person.output();
  }
  EXPECT_TRUE(grantFiles().empty());
  DialogAnswerer person;
  EXPECT_TRUE(grabsAFrame());
  EXPECT_TRUE(person.answered(kTimeout)) << person.output();
}
#endif

// One run of ovc-overlap-host, a host program of its own whose runs share one
// grant: whether its last start got a frame, with nobody at the dialog
// unless the test is.
::testing::AssertionResult hostGetsAFrame(std::vector<std::string> arguments = {}) {
  arguments.insert(arguments.begin(), OVC_OVERLAP_HOST);
  const Finished run = runToEnd(arguments, 60s);
  // What each run said ("first frame after N ms"), in the XML report
  // (--gtest_output=xml), for figures; nothing is judged by its times.
  static std::atomic<int> runs{0};
  std::string said;
  for (const std::string& argument : arguments) said += argument + " ";
  said += ": " + run.output;
  ::testing::Test::RecordProperty("run" + std::to_string(++runs), said);
  if (run.exited && run.status == 0) return ::testing::AssertionSuccess() << run.output;
  std::string command;
  for (const std::string& argument : arguments) command += " " + argument;
  return ::testing::AssertionFailure() << "ovc-overlap-host" << command << ": " << run.output;
}

// The host program's grant, from one dialog answered at its first run; from
// then on nobody answers, and every run must restore it.
class GnomeGrantOverlapTest : public GnomePortalTest {
 protected:
  void SetUp() override {
    DialogAnswerer person;
    ASSERT_TRUE(hostGetsAFrame());
    ASSERT_TRUE(person.answered(kTimeout)) << person.output();
  }
};

// A host that changes its settings right after its launch: the start it
// stopped must not spend the one-use token, at any gap.
TEST_F(GnomeGrantOverlapTest, AQuickRestartAtAnyGapKeepsTheGrantForTheNextRun) {
  for (const int gap : {0, 5, 10, 20, 50, 150}) {
    SCOPED_TRACE("restarted " + std::to_string(gap) + " ms after the start");
    EXPECT_TRUE(hostGetsAFrame({"--restart-after", std::to_string(gap)}));
    EXPECT_TRUE(hostGetsAFrame());  // the next run restores
  }
  EXPECT_TRUE(stack_.running("portal-backend"));
}

// A host that exits while its start is being restored (a tool run for a
// moment, a launcher that gives up): the next run restores, at any gap.
TEST_F(GnomeGrantOverlapTest, AHostThatExitsDuringItsStartKeepsTheGrantForTheNextRun) {
  for (const int gap : {0, 5, 10, 15, 20, 25, 30, 50, 100}) {
    SCOPED_TRACE("exited " + std::to_string(gap) + " ms after the start");
    const Finished exited = runToEnd({OVC_OVERLAP_HOST, "--exit-after", std::to_string(gap)}, 60s);
    EXPECT_TRUE(exited.exited && exited.status == 0) << exited.output;
    EXPECT_TRUE(hostGetsAFrame());  // the next run restores
  }
  EXPECT_TRUE(stack_.running("portal-backend"));
}

// Two runs of the program on one token take turns: both restore.
TEST_F(GnomeGrantOverlapTest, RunsStartedTogetherBothRestore) {
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto first = std::async(std::launch::async, [] { return hostGetsAFrame(); });
    auto second = std::async(std::launch::async, [] { return hostGetsAFrame(); });
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
  }
  EXPECT_TRUE(stack_.running("portal-backend"));
}

// Two runs of a program that has no grant yet: the first one's dialog is
// the only one (a second would find nobody); the other run waits for it as
// long as the person takes, then restores what the first was granted.
TEST_F(GnomePortalTest, ASecondRunWaitsForTheFirstRunsDialogAndRestores) {
  DialogAnswerer person({.after = 2s});
  auto first = std::async(std::launch::async, [] { return hostGetsAFrame(); });
  auto second = std::async(std::launch::async, [] { return hostGetsAFrame(); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(person.answered(kTimeout)) << person.output();
}

// A token the portal took but answered without a successor (the dialog it
// brought up was cancelled) is not kept: the file holds only tokens the
// portal still has.
TEST_F(GnomeGrantOverlapTest, ATokenSpentWithoutASuccessorIsNotKept) {
  ASSERT_EQ(grantFiles().size(), 1u);
  // Shaped as the portal's own (a UUID), so that the portal takes it.
  std::ofstream(grantFiles()[0]) << "0f5e3c7a-9d21-4b6e-8a43-2c7d9e1b5f60\n";
  {
    DialogAnswerer person({.cancel = true});
    EXPECT_FALSE(hostGetsAFrame());
    EXPECT_TRUE(person.answered(kTimeout)) << person.output();
  }
  EXPECT_TRUE(grantFiles().empty());
}

// 300 start/stop pairs back to back (a bounded flood), then a start that
// must capture; the grant is still there for the next run.
TEST_F(GnomeGrantOverlapTest, AFloodOfStartsAndStopsEndsInACaptureAndKeepsTheGrant) {
  EXPECT_TRUE(hostGetsAFrame({"--flood", "300"}));
  EXPECT_TRUE(hostGetsAFrame());
  EXPECT_TRUE(stack_.running("portal-backend"));
}

}  // namespace
}  // namespace ovc::gnometest
