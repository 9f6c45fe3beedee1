// The X server goes away in the middle of a capture: the stream stops with an
// error that names the lost connection, and the host process carries on to
// capture from a new server.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

#include "OrvantaCapture.h"
#include "frame_recorder.h"
#include "log_capture.h"
#include "painted_screen.h"
#include "picture_checks.h"
#include "private_display.h"
#include "process_probe.h"
#include "test_client.h"
#include "test_picture.h"
#include "wait_until.h"

namespace ovc::faults {
namespace {

using namespace x11support;

struct Death {
  const char* name;
  int signal;
  friend void PrintTo(const Death& d, std::ostream* out) { *out << d.name; }
};

std::unique_ptr<paint::PrivateDisplay> screen(int width, int height) {
  // Animated: something new in every frame.
  return std::make_unique<paint::PrivateDisplay>(painted(width, height, {"--animate"}));
}

// The second server's 800 x 600 frames are the picture, but for the moving
// square's band and the cursor.
::testing::AssertionResult showsSecondScreen(const Frame& frame, Rect cursor) {
  if (frame.width != 800 || frame.height != 600)
    return ::testing::AssertionFailure() << "a frame of " << frame.width << "x" << frame.height;
  const Rect band{0, 600 / 2 - paint::kSquareSize / 2, 800, paint::kSquareSize};
  return matchesPicture(frame, 0, 0, {band, cursor});
}

class ServerLost : public ::testing::TestWithParam<Death> {
 protected:
  void TearDown() override { OVC_StopCapture(); }

  LogCapture log_;
};

INSTANTIATE_TEST_SUITE_P(Signals, ServerLost,
                         ::testing::Values(
                             // Gone without a word: the socket just closes under the client.
                             Death{"Killed", SIGKILL},
                             // An orderly shutdown: the server closes its clients first.
                             Death{"Terminated", SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ServerLost, StreamStopsNamingTheConnectionAndANewServerIsCapturedAgain) {
  std::unique_ptr<paint::PrivateDisplay> first = screen(640, 480);
  // Up before the first goes down, so that it cannot take over its number.
  std::unique_ptr<paint::PrivateDisplay> second = screen(800, 600);
  ASSERT_NE(second->name(), first->name());
  setenv("DISPLAY", first->name().c_str(), 1);

  FrameRecorder& before = FrameRecorder::make();
  OVC_StartCapture(0, 0, 0, 30, &FrameRecorder::onFrame, &before);
  ASSERT_TRUE(before.waitForCount(3)) << lastError();
  ASSERT_TRUE(OVC_IsCapturing());

  first->killServer(GetParam().signal);
  ASSERT_TRUE(waitUntil([] { return !OVC_IsCapturing(); })) << "still capturing a dead server";
  const std::string error = lastError();
  EXPECT_NE(error.find("connection to the X server was lost"), std::string::npos) << error;
  EXPECT_NE(error.find("DISPLAY=" + first->name()), std::string::npos) << error;
  EXPECT_EQ(log_.waitForLineAfter("[OrvantaCapture] Stream stopped with error: "), error)
      << log_.text();
  EXPECT_EQ(before.firstFault(), "");

  // The halted capture is stopped like any other, and the error stays.
  OVC_StopCapture();
  EXPECT_FALSE(OVC_IsCapturing());
  EXPECT_EQ(lastError(), error);

  // A new server under a new name: the start reads DISPLAY afresh.
  setenv("DISPLAY", second->name().c_str(), 1);
  XClient x(second->name());
  x.warpPointer(700, 500);  // away from the square's band
  const Rect cursor = x.cursorBox();
  FrameRecorder& after = FrameRecorder::make();
  after.expectSize(800, 600);
  const uint64_t framesOfTheDeadServer = before.count();
  OVC_StartCapture(0, 0, 0, 30, &FrameRecorder::onFrame, &after);
  ASSERT_TRUE(after.waitForCount(4)) << lastError();
  EXPECT_TRUE(OVC_IsCapturing());
  EXPECT_EQ(lastError(), "");
  EXPECT_EQ(after.firstFault(), "");

  EXPECT_TRUE(showsSecondScreen(after.latest(), cursor));
  EXPECT_EQ(before.count(), framesOfTheDeadServer) << "frames of the old stream after the stop";
}

// A server that stops answering (SIGSTOP) holds on to the capture thread
// that waits for its reply, but not the host: a stop returns, and a capture
// of another server runs meanwhile. Once the server answers again the old
// stream winds down, and none of its frames reach the host.
class ServerFrozen : public ::testing::Test {
 protected:
  void TearDown() override {
    OVC_StopCapture();
    if (frozen_ > 0) kill(frozen_, SIGCONT);
  }

  LogCapture log_;
  pid_t frozen_ = -1;
};

TEST_F(ServerFrozen, StopReturnsAndAnotherServerIsCapturedMeanwhile) {
  std::unique_ptr<paint::PrivateDisplay> first = screen(640, 480);
  std::unique_ptr<paint::PrivateDisplay> second = screen(800, 600);
  setenv("DISPLAY", first->name().c_str(), 1);
  FrameRecorder& before = FrameRecorder::make();
  OVC_StartCapture(0, 0, 0, 30, &FrameRecorder::onFrame, &before);
  ASSERT_TRUE(before.waitForCount(3)) << lastError();

  ASSERT_EQ(kill(first->serverPid(), SIGSTOP), 0);
  frozen_ = first->serverPid();
  OVC_StopCapture();
  EXPECT_FALSE(OVC_IsCapturing());
  const uint64_t framesAtTheStop = before.count();

  setenv("DISPLAY", second->name().c_str(), 1);
  XClient x(second->name());
  x.warpPointer(700, 500);
  const Rect cursor = x.cursorBox();
  FrameRecorder& after = FrameRecorder::make();
  after.expectSize(800, 600);
  OVC_StartCapture(0, 0, 0, 30, &FrameRecorder::onFrame, &after);
  ASSERT_TRUE(after.waitForCount(4)) << lastError();
  EXPECT_TRUE(OVC_IsCapturing());
  EXPECT_EQ(lastError(), "");
  EXPECT_EQ(after.firstFault(), "");
  EXPECT_TRUE(showsSecondScreen(after.latest(), cursor));

  ASSERT_EQ(kill(frozen_, SIGCONT), 0);
  frozen_ = -1;
  EXPECT_TRUE(log_.waitForLineAfter("[OrvantaCapture] Previous capture stopped")) << log_.text();
  // At most the one callback that was under way at the stop.
  EXPECT_LE(before.count(), framesAtTheStop + 1);
  EXPECT_TRUE(OVC_IsCapturing()) << lastError();
  EXPECT_TRUE(after.waitForCount(after.count() + 3)) << lastError();
}

// Whether `pid` is stopped by a signal, from the state field of /proc/<pid>/stat.
bool isStopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t afterName = text.rfind(')');  // the name may hold spaces and parentheses
  return afterName != std::string::npos && text.compare(afterName, 4, ") T ") == 0;
}

// A start against a server that does not answer its connect waits for that
// server alone, whatever form its name has: a start against another server
// meanwhile has its frames while the first is still stopped, and that server's
// displays are listed. The first server's starts end, once it is gone, with
// the error they always had, and leave nothing behind.
struct FrozenName {
  const char* name;
  const char* form;  // "N" for the frozen server's number
  bool tcp;          // the frozen server listens on TCP too
  friend void PrintTo(const FrozenName& f, std::ostream* out) { *out << f.form; }
};

class FrozenServerName : public ServerFrozen, public ::testing::WithParamInterface<FrozenName> {};

INSTANTIATE_TEST_SUITE_P(Forms, FrozenServerName,
                         ::testing::Values(FrozenName{"Local", ":N", false},
                                           FrozenName{"UnixPrefix", "unix/:N", false},
                                           FrozenName{"TcpPrefix", "tcp/localhost:N", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(FrozenServerName, AConnectToItHoldsUpNoOtherServer) {
  // The frozen server's number is one that the servers of tests running
  // beside this one (each the first free number) do not take over once it is
  // gone: a start against that name must find nothing there.
  paint::PrivateDisplayOptions frozenOptions = painted(640, 480, {"--animate"});
  frozenOptions.lowestNumber = 600 + static_cast<int>(getpid() % 300);
  frozenOptions.listenTcp = GetParam().tcp;
  auto first = std::make_unique<paint::PrivateDisplay>(frozenOptions);
  std::string frozenName = GetParam().form;
  frozenName.replace(frozenName.find('N'), 1, std::to_string(first->number()));
  std::unique_ptr<paint::PrivateDisplay> second = screen(800, 600);
  // What the library keeps for good belongs to the baseline; a thread of the
  // warm-up that ends when idle may still hold a descriptor in it.
  setenv("DISPLAY", second->name().c_str(), 1);
  FrameRecorder& warmUp = FrameRecorder::make();
  OVC_StartCapture(0, 0, 0, 30, &FrameRecorder::onFrame, &warmUp);
  ASSERT_TRUE(warmUp.waitForCount(1)) << lastError();
  OVC_StopCapture();
  ASSERT_TRUE(waitUntil([] { return holdings().sockets == 0; })) << holdings().describe();
  const Holdings before = holdings();

  ASSERT_EQ(kill(first->serverPid(), SIGSTOP), 0);
  frozen_ = first->serverPid();
  // The stop takes effect once the server is next scheduled: on a loaded
  // machine that may be later than the healthy start's first frame.
  ASSERT_TRUE(waitUntil([&] { return isStopped(frozen_); })) << "the server never stopped";
  setenv("DISPLAY", frozenName.c_str(), 1);
  FrameRecorder& stuck = FrameRecorder::make();
  OVC_StartCapture(0, 0, 0, 30, &FrameRecorder::onFrame, &stuck);
  // Its connect has reached the frozen server and waits for the set-up reply.
  ASSERT_TRUE(waitUntil([&] { return holdings().sockets > before.sockets; }))
      << holdings().describe();
  OVC_StopCapture();

  setenv("DISPLAY", second->name().c_str(), 1);
  FrameRecorder& healthy = FrameRecorder::make();
  healthy.expectSize(800, 600);
  OVC_StartCapture(0, 0, 0, 30, &FrameRecorder::onFrame, &healthy);
  ASSERT_TRUE(healthy.waitForCount(1)) << lastError();
  EXPECT_TRUE(isStopped(frozen_)) << "the frame came only after the frozen server went on";
  EXPECT_EQ(healthy.firstFault(), "");
  EXPECT_EQ(OVC_ListDisplays(nullptr, 0, nullptr, nullptr, 0), 1) << "the healthy server's list";
  OVC_StopCapture();

  // Another start against the frozen server, then the server is gone.
  setenv("DISPLAY", frozenName.c_str(), 1);
  OVC_StartCapture(0, 0, 0, 30, &FrameRecorder::onFrame, &stuck);
  EXPECT_TRUE(OVC_IsCapturing());
  first->killServer(SIGKILL);
  frozen_ = -1;
  ASSERT_TRUE(waitUntil([] { return !OVC_IsCapturing(); })) << "still starting";
  EXPECT_EQ(lastError(),
            "Error Domain=OrvantaCapture.X11 Code=1 \"Cannot connect to the X server (DISPLAY=" +
                frozenName + "): no X server answered (is one running there?)\"");
  EXPECT_EQ(stuck.count(), 0u);
  EXPECT_TRUE(waitUntil([&] {
    const Holdings h = holdings();
    return h.threads <= before.threads && h.fds <= before.fds && h.sockets == before.sockets;
  })) << "before: "
      << before.describe() << "\nnow:    " << holdings().describe();
}

}  // namespace
}  // namespace ovc::faults
