// Capturing a Wayland desktop through the ScreenCast portal, as a host does:
// the exported functions only, against the tests' headless sway with the
// real portal (frames, faults) or the fake one (refusals, the consent step).

#include <OrvantaCapture.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame_recorder.h"
#include "log_capture.h"
#include "picture_checks.h"
#include "process_probe.h"
#include "run_command.h"
#include "test_picture.h"
#include "wait_until.h"
#include "wayland_stack.h"

namespace ovc::portaltest {
namespace {

using namespace x11support;
using waylandsupport::WaylandStack;
using waylandsupport::WaylandStackOptions;

constexpr const char* kStarted = "[OrvantaCapture] Capture started display=";
constexpr const char* kStopped = "[OrvantaCapture] Previous capture stopped";
constexpr const char* kStartFailed = "[OrvantaCapture] Start failed: ";
constexpr Rect kScreen{0, 0, 1920, 1080};

// Under the sanitizers everything runs several times slower, the portal's
// round trips included: the bound on noticing an end is looser there, and a
// flood of starts, each of which goes through the portal, shorter.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kEndNoticed = 3000ms;
constexpr int kFloodStarts = 6;
#else
constexpr auto kEndNoticed = 1000ms;
constexpr int kFloodStarts = 20;
#endif

FrameRecorder& capture(int32_t maxWidth = 0, int32_t maxHeight = 0, int32_t fps = 30) {
  FrameRecorder& recorder = FrameRecorder::make();
  OVC_StartCapture(0, maxWidth, maxHeight, fps, &FrameRecorder::onFrame, &recorder);
  return recorder;
}

WaylandStackOptions fakePortal(std::vector<std::string> args) {
  WaylandStackOptions options;
  options.portal = WaylandStackOptions::Portal::Fake;
  options.fakePortalArgs = std::move(args);
  options.picture = false;
  return options;
}

bool stopsWithin(std::chrono::milliseconds limit) {
  return waitUntil([] { return !OVC_IsCapturing(); }, limit);
}

// The grants that earlier tests of this process were given, kept under the
// tests' private XDG_STATE_HOME: deleting a grant's file forgets it.
void forgetKeptGrants() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (!state || !*state) return;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(state) / "OrvantaCapture", ignored)) {
    if (entry.path().extension() == ".token") std::filesystem::remove(entry.path(), ignored);
  }
}

// Each test starts as a program that was never granted anything on disk.
class PortalCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { forgetKeptGrants(); }
  void TearDown() override {
    OVC_StopCapture();
    waitUntil([] { return !OVC_IsCapturing(); });
  }
};

TEST_F(PortalCaptureTest, NativeFramesArePixelExactAndTheStartIsLogged) {
  LogCapture log;
  WaylandStack stack;
  FrameRecorder& frames = capture();
  EXPECT_TRUE(OVC_IsCapturing());  // while the portal session is being set up
  frames.expectSize(1920, 1080);
  const auto frame = frames.waitForFrame([](const Frame&) { return true; });
  ASSERT_TRUE(frame) << lastError();
  EXPECT_TRUE(matchesPicture(*frame, 0, 0, {}));
  const auto started = log.waitForLineAfter(kStarted);
  ASSERT_TRUE(started) << log.text();
  EXPECT_NE(started->find(", 1920x1080, fps=30"), std::string::npos) << *started;
  EXPECT_TRUE(OVC_IsCapturing());
  EXPECT_EQ(lastError(), "");

  OVC_StopCapture();
  EXPECT_FALSE(OVC_IsCapturing());
  EXPECT_TRUE(log.waitForLine(kStopped)) << log.text();
  EXPECT_EQ(frames.firstFault(), "");
}

TEST_F(PortalCaptureTest, FittedFramesAreTheScreenScaled) {
  struct Case {
    int32_t maxWidth, maxHeight;
    int width, height;
  };
  // Moving, so that each new session's first frame comes (see the cycles below).
  WaylandStackOptions options;
  options.animate = true;
  WaylandStack stack(options);
  const Rect squareBand{0, paint::squareTop(kScreen.height), kScreen.width, paint::kSquareSize};
  for (const Case& c : {Case{960, 540, 960, 540}, Case{640, 0, 640, 360}, Case{0, 300, 533, 300}}) {
    SCOPED_TRACE(std::to_string(c.maxWidth) + "x" + std::to_string(c.maxHeight));
    FrameRecorder& frames = capture(c.maxWidth, c.maxHeight);
    frames.expectSize(c.width, c.height);
    const auto frame = frames.waitForFrame([](const Frame&) { return true; });
    ASSERT_TRUE(frame) << lastError();
    EXPECT_TRUE(looksScaledFrom(*frame, kScreen, {squareBand}));
    OVC_StopCapture();
    EXPECT_EQ(frames.firstFault(), "");
  }
}

// The producer sends 30 frames a second on the moving picture; a host that
// asks for 5 gets no more than that.
TEST_F(PortalCaptureTest, FramesArePacedToTheRequestedRate) {
  WaylandStackOptions options;
  options.animate = true;
  WaylandStack stack(options);
  constexpr int kFps = 5;
  constexpr int kGaps = 20;
  FrameRecorder& frames = capture(0, 0, kFps);
  ASSERT_TRUE(frames.waitForCount(kGaps + 1)) << lastError();
  EXPECT_EQ(rateFault(frames.arrivals(), kGaps, kFps), "");
}

// At 1 fps on a moving picture the newest frame waits for its slot almost
// all the time: the second frame is one that did. The producer's end takes
// the next waiting frame's buffer with it (the node removed, or PipeWire
// gone); the end and the stop that follow must not touch it any more.
TEST_F(PortalCaptureTest, AFrameWaitingForItsSlotIsLetGoWhenTheProducerEnds) {
  struct Case {
    const char* process;
    const char* says;
  };
  for (const Case& c :
       {Case{"portal-backend", "the portal's backend stopped casting"},
        Case{"sway", "The Wayland compositor went away"}, Case{"pipewire", "PipeWire went away"}}) {
    SCOPED_TRACE(c.process);
    WaylandStackOptions options;
    options.animate = true;
    WaylandStack stack(options);
    FrameRecorder& frames = capture(0, 0, 1);
    ASSERT_TRUE(frames.waitForCount(2)) << lastError();
    stack.kill(c.process);
    EXPECT_TRUE(stopsWithin(kEndNoticed)) << "still capturing after " << c.process << " died";
    EXPECT_NE(lastError().find(c.says), std::string::npos) << lastError();
    OVC_StopCapture();
    EXPECT_EQ(frames.firstFault(), "");
  }
}

// Each part of the desktop that dies ends the capture within a second, and
// the error says which; a new session then captures again.
TEST_F(PortalCaptureTest, APartOfTheDesktopDyingStopsTheCaptureAndSaysWhich) {
  struct Case {
    const char* process;
    const char* says;
  };
  for (const Case& c :
       {Case{"sway", "The Wayland compositor went away"}, Case{"pipewire", "PipeWire went away"},
        Case{"portal-backend", "the portal's backend stopped casting"},
        Case{"portal", "The desktop portal (org.freedesktop.portal.Desktop) left"}}) {
    SCOPED_TRACE(c.process);
    LogCapture log(LogCapture::Replay::whenAsked);
    WaylandStack stack;
    FrameRecorder& frames = capture();
    ASSERT_TRUE(frames.waitForCount(1)) << lastError();
    stack.kill(c.process);
    EXPECT_TRUE(stopsWithin(kEndNoticed))
        << "still capturing " << kEndNoticed.count() << " ms after " << c.process << " died";
    ASSERT_TRUE(waitUntil([] { return !OVC_IsCapturing(); }));
    EXPECT_NE(lastError().find(c.says), std::string::npos) << lastError();
    EXPECT_TRUE(log.waitForLineAfter("[OrvantaCapture] Stream stopped with error: "));
    OVC_StopCapture();
    if (HasFailure()) log.replayOnClose();
  }
  WaylandStack stack;
  ASSERT_TRUE(capture().waitForCount(1)) << lastError();
}

TEST_F(PortalCaptureTest, RefusalsAndPortalFailuresFailTheStartWithTheirText) {
  struct Case {
    std::vector<std::string> fakeArgs;  // empty: no portal on the bus at all
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"--start-response=1"}, "The user declined to share the screen"},
      {{"--start-response=2"}, "The desktop portal could not start the screen cast (response 2)"},
      {{"--error-at=SelectSources"}, "SelectSources failed: the fake portal refuses"},
      {{"--no-screencast"}, "offers no screen casting (org.freedesktop.portal.ScreenCast)"},
      {{"--vanish-at=Start"}, "left the session bus"},
      {{"--close-after-start=50"}, "The desktop closed the screen-cast session"},
      {{}, "No desktop portal (org.freedesktop.portal.Desktop) on the session bus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fakeArgs.empty() ? "no portal" : c.fakeArgs.front());
    LogCapture log(LogCapture::Replay::whenAsked);
    WaylandStackOptions options = fakePortal(c.fakeArgs);
    if (c.fakeArgs.empty()) options.portal = WaylandStackOptions::Portal::None;
    WaylandStack stack(options);
    FrameRecorder& frames = capture();
    EXPECT_TRUE(waitUntil([] { return !OVC_IsCapturing(); })) << "the start never ended";
    EXPECT_NE(lastError().find(c.says), std::string::npos) << lastError();
    EXPECT_TRUE(log.waitForLineAfter(kStartFailed));
    EXPECT_EQ(frames.count(), 0u);
    if (HasFailure()) log.replayOnClose();
  }
}

// A listing never asks the user: with no grant nothing is known, after a
// start the grant's screen is, until a later start is declined.
TEST_F(PortalCaptureTest, TheListHoldsTheGrantedScreensOnlyAndNeverOpensASession) {
  int32_t kind = -1;
  char error[256] = "";
  OVC_DisplayInfo displays[2]{};
  {
    // A declined start: it also takes back the screens that earlier tests of
    // this process were granted.
    WaylandStack declining(fakePortal({"--start-response=1"}));
    capture();
    ASSERT_TRUE(waitUntil([] { return !OVC_IsCapturing(); }));
  }
  {
    WaylandStack stack(fakePortal({"--node=77", "--size=1280x720"}));
    EXPECT_EQ(OVC_ListDisplays(displays, 2, &kind, error, sizeof error), 0) << error;
    EXPECT_EQ(kind, OVC_DISPLAYS_GRANTED);
    EXPECT_FALSE(OVC_IsCapturing());
    EXPECT_EQ(stack.log("portal").find("CreateSession"), std::string::npos) << stack.log("portal");

    capture();
    ASSERT_TRUE(waitUntil([&] { return OVC_ListDisplays(displays, 2, &kind, nullptr, 0) == 1; }))
        << stack.log("portal");
    EXPECT_EQ(kind, OVC_DISPLAYS_GRANTED);
    EXPECT_EQ(displays[0].displayID, 77);
    EXPECT_EQ(displays[0].x, 0);
    EXPECT_EQ(displays[0].y, 0);
    EXPECT_EQ(displays[0].width, 1280);
    EXPECT_EQ(displays[0].height, 720);
    EXPECT_EQ(displays[0].isPrimary, 0);
    EXPECT_STRNE(displays[0].name, "");
    OVC_StopCapture();
    ASSERT_TRUE(waitUntil([] { return !OVC_IsCapturing(); }));
    EXPECT_EQ(OVC_ListDisplays(displays, 2, &kind, error, sizeof error), 1) << error;
  }
  WaylandStack declining(fakePortal({"--start-response=1"}));
  capture();
  ASSERT_TRUE(waitUntil([] { return !OVC_IsCapturing(); }));
  EXPECT_NE(lastError().find("declined"), std::string::npos) << lastError();
  EXPECT_EQ(OVC_ListDisplays(displays, 2, &kind, error, sizeof error), 0) << error;
  EXPECT_NE(lastError().find("declined"), std::string::npos)
      << "the listing changed the last error";
}

// On the real portal, also from inside the frame callback.
TEST_F(PortalCaptureTest, TheGrantedScreenIsListedInsideTheFrameCallback) {
  WaylandStack stack;
  struct Inside {
    std::atomic<int32_t> count{-2};
    OVC_DisplayInfo first{};
  };
  static Inside inside;  // the callback may outlive the test by one frame
  FrameRecorder& frames = FrameRecorder::make();
  frames.checkEach([](const Frame&) {
    if (inside.count == -2) inside.count = OVC_ListDisplays(&inside.first, 1, nullptr, nullptr, 0);
    return std::string();
  });
  OVC_StartCapture(0, 0, 0, 30, &FrameRecorder::onFrame, &frames);
  ASSERT_TRUE(frames.waitForCount(1)) << lastError();
  EXPECT_EQ(inside.count, 1);
  EXPECT_EQ(inside.first.width, 1920);
  EXPECT_EQ(inside.first.height, 1080);
  EXPECT_TRUE(OVC_IsCapturing());
  EXPECT_EQ(lastError(), "");
}

// Consent given once is kept: a later start hands the portal the token its
// first Start gave, so that the desktop need not ask again, and asks for the
// grant to last until it is revoked. The first start asks without one.
TEST_F(PortalCaptureTest, ALaterStartHandsThePortalItsRestoreToken) {
  WaylandStack stack(fakePortal({}));
  const auto selectCalls = [&] {
    std::vector<std::string> calls;
    std::istringstream lines(stack.log("portal"));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("SelectSources ", 0) == 0) calls.push_back(line);
    }
    return calls;
  };
  LogCapture log;
  capture();
  // The first start's opening is over (a start that came before would take
  // it over, and ask nothing of its own).
  ASSERT_TRUE(waitUntil([&] { return log.lineAfter(kStarted) || log.lineAfter(kStartFailed); }))
      << stack.log("portal");
  OVC_StopCapture();
  capture();
  ASSERT_TRUE(waitUntil([&] { return selectCalls().size() == 2; })) << stack.log("portal");
  const std::vector<std::string> calls = selectCalls();
  EXPECT_EQ(calls[0].find("restore_token"), std::string::npos) << calls[0];
  EXPECT_NE(calls[1].find("'restore_token': <'fake-restore-token'>"), std::string::npos)
      << calls[1];
  EXPECT_NE(calls[1].find("'persist_mode': <uint32 2>"), std::string::npos) << calls[1];
}

// The portal leaving while it is asked with the token: its reply to the
// unanswered call (an error) comes after the start has already failed for
// the portal's leaving, and must find nothing of the session to touch.
TEST_F(PortalCaptureTest, APortalThatLeavesWhileAskedWithTheTokenFailsTheStart) {
  {
    WaylandStack granting(fakePortal({}));
    capture();
    ASSERT_TRUE(waitUntil([&] {
      return granting.log("portal").find("OpenPipeWireRemote") != std::string::npos;
    })) << granting.log("portal");
    OVC_StopCapture();
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    WaylandStack leaving(fakePortal({"--vanish-at=SelectSources"}));
    FrameRecorder& frames = capture();
    EXPECT_TRUE(waitUntil([] { return !OVC_IsCapturing(); })) << "the start never ended";
    EXPECT_NE(lastError().find("left the session bus"), std::string::npos) << lastError();
    EXPECT_NE(leaving.log("portal").find("restore_token"), std::string::npos)
        << leaving.log("portal");
    EXPECT_EQ(frames.count(), 0u);
  }
}

// A stop while the user is still asked: the start's work runs to its end,
// its session is closed again quietly, and nothing of it stays.
TEST_F(PortalCaptureTest, AStopDuringTheConsentStepEndsItsSessionQuietly) {
  LogCapture log;
  WaylandStack stack(fakePortal({"--response-delay=700"}));
  FrameRecorder& frames = capture();
  EXPECT_TRUE(OVC_IsCapturing());
  OVC_StopCapture();
  EXPECT_FALSE(OVC_IsCapturing());
  EXPECT_TRUE(waitUntil([&] {
    return stack.log("portal").find("Session.Close") != std::string::npos;
  })) << stack.log("portal");
  EXPECT_FALSE(log.lineAfter(kStarted));
  EXPECT_EQ(lastError(), "");
  EXPECT_EQ(frames.count(), 0u);
}

TEST_F(PortalCaptureTest, StartStopCyclesGoBackToTheBaseline) {
  // Moving: xdg-desktop-portal-wlr 0.7 winds a session down lazily, and a new
  // one that overlaps it sends its first frame only on the next change.
  WaylandStackOptions options;
  options.animate = true;
  WaylandStack stack(options);
  auto cycle = [] {
    FrameRecorder& frames = capture();
    const bool framed = frames.waitForCount(1);
    OVC_StopCapture();
    return framed;
  };
  // The session bus's connection stays after the first start, for every later
  // one. One to an earlier test's bus, which has ended, is replaced by it.
  const int socketsStopped = holdings().sockets - hungUpSockets() + 1;
  ASSERT_TRUE(cycle()) << lastError();  // the service's threads exist from here on
  // Its connections to PipeWire and the compositor close shortly after the stop.
  ASSERT_TRUE(waitUntil([&] { return holdings().sockets == socketsStopped; }))
      << holdings().describe();
  const Holdings baseline = holdings();
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(cycle()) << "cycle " << i << ": " << lastError();
    // One session after another: the backend serves overlapping ones late
    // (the flood below has them overlap), and this loop counts what each
    // whole cycle leaves behind.
    ASSERT_TRUE(waitUntil([&] { return holdings().sockets == socketsStopped; }))
        << "cycle " << i << ": " << holdings().describe();
  }
  // A flood of starts and stops that do not wait for anything: every session
  // is closed again, and the next start still captures.
  static auto* const flooded = &FrameRecorder::make();
  for (int i = 0; i < kFloodStarts; ++i) {
    OVC_StartCapture(0, 0, 0, 30, &FrameRecorder::onFrame, flooded);
    OVC_StopCapture();
  }
  // Each superseded start still runs through the portal to its end (slowly
  // under the sanitizers) before its session is closed.
  EXPECT_TRUE(waitUntil([&] { return holdings().sockets == socketsStopped; }, 90s))
      << holdings().describe();
  FrameRecorder& afterFlood = capture();
  const bool framed = afterFlood.waitForCount(1, 90s);
  OVC_StopCapture();
  ASSERT_TRUE(framed) << "after the flood: " << lastError();
  // A thread of the core's pool or of a frame queue may have been on its way
  // out when the baseline was read: fewer threads than then is no leak.
  EXPECT_TRUE(waitUntil([&] {
    const Holdings now = holdings();
    return now.threads <= baseline.threads && now.fds == baseline.fds &&
           now.sockets == baseline.sockets;
  })) << "now "
      << holdings().describe() << ", at first " << baseline.describe();
}

// A host that returns from main while its capture runs, at 30 moments of
// it, from the portal's first call to frames flowing: each run ends well.
TEST_F(PortalCaptureTest, HostsThatExitWhileCapturingEndCleanly) {
  WaylandStackOptions options;
  options.animate = true;
  WaylandStack stack(options);
  const Finished run = runToEnd({OVC_EXIT_HOST}, 120s);
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("PASSED"), std::string::npos) << run.output;
}

#ifdef OVC_GRAB
// Hosts run one after another, 2 s each and 0.2 s apart, as a user tries a
// program again: each run's ovc-grab, ended.
std::vector<Finished> hostsRunBackToBack() {
  std::vector<Finished> runs;
  for (int run = 0; run < 6; ++run) {
    runs.push_back(runToEnd({OVC_GRAB, "--seconds", "2"}, 60s));
    std::this_thread::sleep_for(200ms);  // the gap between the user's runs
  }
  return runs;
}

// Where the screen moves, our end of each cast leaves the portal's backend
// ready for the next one: every run gets its frames.
TEST_F(PortalCaptureTest, HostsRunBackToBackOnAMovingScreenEachGetFrames) {
  WaylandStackOptions options;
  options.animate = true;
  WaylandStack stack(options);
  const std::vector<Finished> runs = hostsRunBackToBack();
  for (size_t run = 0; run < runs.size(); ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(runs[run].exited) << "ovc-grab did not end: " << runs[run].output;
    EXPECT_EQ(runs[run].status, 0) << runs[run].output;
    EXPECT_NE(runs[run].output.find("frames received in 2."), std::string::npos)
        << runs[run].output;
  }
}

// On a still screen every run ends too, in a frame or in the first-frame
// bound's error, and none is left capturing without a frame. Only the first
// is sure of a frame: xdg-desktop-portal-wlr 0.7 asks sway for each cast's
// copies "with damage", and sway keeps the damage per Wayland client, that is
// one record for every cast the backend makes in its life. Once a cast has
// copied the still screen, a later cast's first copy waits for a change on
// the screen, however and whenever the earlier cast ended.
TEST_F(PortalCaptureTest, HostsRunBackToBackOnAStillScreenEachEndInAFrameOrAnError) {
  WaylandStack stack;
  const std::vector<Finished> runs = hostsRunBackToBack();
  int framed = 0;
  for (size_t run = 0; run < runs.size(); ++run) {
    SCOPED_TRACE(run);
    const Finished& grab = runs[run];
    ASSERT_TRUE(grab.exited) << "ovc-grab did not end: " << grab.output;
    if (grab.status == 0) {
      ++framed;
      EXPECT_NE(grab.output.find("received in 2."), std::string::npos) << grab.output;
    } else {
      // Not any failure: the start went through, and only the frame is missing.
      EXPECT_EQ(grab.status, 1) << grab.output;
      EXPECT_NE(grab.output.find("ovc-grab: the capture ended without a frame: "
                                 "Error Domain=OrvantaCapture.Portal Code=4 \"The screen cast "
                                 "sent no frame within 5 s of starting to stream\""),
                std::string::npos)
          << grab.output;
    }
  }
  // A backend that has copied nothing yet sends the first run its frame.
  EXPECT_EQ(runs.front().status, 0) << runs.front().output;
  RecordProperty("runsWithAFrame", framed);
}
#endif

}  // namespace
}  // namespace ovc::portaltest
