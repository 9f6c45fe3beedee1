// OVC_ListDisplays on a real X server: three RandR monitors with long names,
// ids that a start accepts, a call from inside the frame callback, and a
// server that stops answering.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "x11_capture_fixture.h"

namespace ovc::x11test {
namespace {

// Checks the display listing against a private X server whose three monitors are known in advance.
// The fixture sets the monitors up, and the tests compare the returned entries with a table, start
// a capture from a listed id, or freeze the server. Failures are read from the buffer passed to
// the call, while the library's last error must stay empty throughout. The two long names are
// padded to exact byte lengths: 41 + 22 = 63 and 8 + 192 = 200.
const std::string kName63 = "Monitor-with-a-name-of-sixty-three-bytes-" + std::string(22, 'x');
const std::string kName200 = "Monitor-" + std::string(192, 'y');

struct Expected {
  std::string name;
  Rect area;
  bool primary;
};

// The primary is created second, so a listing that merely kept the server's order would fail. The
// third monitor ends at x = 2560 + 640 = 3200, the screen's right edge, and its 640 x 480 size
// differs from the other two.
class ThreeMonitors : public X11CaptureTest {
 protected:
  void SetUp() override {
    startScreen(3200, 1200);
    x_->setMonitor(kName63, {0, 0, 1280, 1024}, false, true);
    x_->setMonitor("Center", {1280, 0, 1280, 1024}, true, false);
    x_->setMonitor(kName200, {2560, 100, 640, 480}, false, false);
  }

  // The primary first, then in the server's order.
  const std::vector<Expected> expected_ = {{"Center", {1280, 0, 1280, 1024}, true},
                                           {kName63, {0, 0, 1280, 1024}, false},
                                           {kName200, {2560, 100, 640, 480}, false}};
};

// A failed call returns -1, which becomes an empty vector, so callers tell failure by the size and
// print `error`.
std::vector<OVC_DisplayInfo> listAll(int32_t& kind, std::string& error) {
  std::vector<OVC_DisplayInfo> displays(8);
  char text[512] = "";
  const int32_t n = OVC_ListDisplays(displays.data(), 8, &kind, text, sizeof text);
  error = text;
  displays.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return displays;
}

TEST_F(ThreeMonitors, ListsEachMonitorWithItsAtomNameAndGeometryPrimaryFirst) {
  ASSERT_EQ(kName63.size(), 63u);
  ASSERT_EQ(kName200.size(), 200u);
  int32_t kind = -1;
  std::string error;
  const std::vector<OVC_DisplayInfo> displays = listAll(kind, error);
  // Fatal on a mismatch, because the loop below indexes `displays` by the expected count.
  ASSERT_EQ(displays.size(), expected_.size()) << error;
  EXPECT_EQ(kind, OVC_DISPLAYS_ALL);
  for (size_t i = 0; i < expected_.size(); ++i) {
    const OVC_DisplayInfo& d = displays[i];
    const Expected& e = expected_[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(std::string(d.name), e.name);
    EXPECT_EQ(static_cast<uint32_t>(d.displayID), x_->atom(e.name));
    EXPECT_EQ(d.x, e.area.x);
    EXPECT_EQ(d.y, e.area.y);
    EXPECT_EQ(d.width, e.area.width);
    EXPECT_EQ(d.height, e.area.height);
    EXPECT_EQ(d.isPrimary, e.primary ? 1 : 0);
  }
  EXPECT_EQ(lastError(), "");
  EXPECT_FALSE(OVC_IsCapturing());
}

TEST_F(ThreeMonitors, AListedIdStartsThatMonitorAndListingInsideTheCallbackWorks) {
  int32_t kind = -1;
  std::string error;
  const std::vector<OVC_DisplayInfo> displays = listAll(kind, error);
  ASSERT_EQ(displays.size(), 3u) << error;
  const OVC_DisplayInfo& last = displays[2];

  struct Inside {
    // -2 is neither a count nor the failure value -1, so it marks that no frame has made the call
    // yet.
    std::atomic<int32_t> count{-2};
    OVC_DisplayInfo first{};
  };
  static Inside inside;  // the callback may outlive the test by one frame
  FrameRecorder& frames = FrameRecorder::make();
  frames.checkEach([](const Frame&) {
    // Room for one entry still returns the full count, 3. `count` is stored after `first` is
    // filled and the test reads it first, so the atomic orders the plain struct between the
    // threads.
    if (inside.count == -2) inside.count = OVC_ListDisplays(&inside.first, 1, nullptr, nullptr, 0);
    return std::string();
  });
  OVC_StartCapture(last.displayID, 0, 0, 30, &FrameRecorder::onFrame, &frames);
  ASSERT_TRUE(frames.waitForCount(1)) << lastError();
  // Falling back to the primary would give 1280 x 1024 here, so 640 x 480 shows that the listed id
  // was honoured.
  EXPECT_EQ(frames.latest().width, last.width);
  EXPECT_EQ(frames.latest().height, last.height);
  EXPECT_EQ(inside.count, 3);
  EXPECT_EQ(inside.first.displayID, displays[0].displayID);
  EXPECT_TRUE(OVC_IsCapturing());
  EXPECT_EQ(lastError(), "");
}

// A server stopped with SIGSTOP takes connections into its backlog and answers
// nothing: the listing gives up within its bound, and the next one after the
// server resumes gets the list.
TEST_F(ThreeMonitors, AFrozenServerFailsTheListingWithinTwoSecondsAndLeavesTheLastErrorAlone) {
  OVC_StartCapture(12345, 0, 0, 30, nullptr, nullptr);  // a capture to leave alone
  ASSERT_TRUE(waitUntil([] { return OVC_IsCapturing(); }));
  ASSERT_EQ(::kill(display_->serverPid(), SIGSTOP), 0);
  // Resumes the server even when a fatal assertion returns early, before the fixture is torn down.
  // A second SIGCONT to a running process does no harm.
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{display_->serverPid()};

  char error[256] = "";
  int32_t kind = -1;
  const auto begun = std::chrono::steady_clock::now();
  const int32_t n = OVC_ListDisplays(nullptr, 0, &kind, error, sizeof error);
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(n, -1);
  EXPECT_EQ(kind, -1);
  EXPECT_EQ(std::string(error),
            "Error Domain=OrvantaCapture Code=6 \"The screen capture service did not list the "
            "displays in time (1.5 s)\"");
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_TRUE(OVC_IsCapturing());
  EXPECT_EQ(lastError(), "");

  ::kill(display_->serverPid(), SIGCONT);
  int32_t count = -1;
  // Retries while the listing still returns -1; the lambda keeps the last result for the check
  // below.
  ASSERT_TRUE(
      waitUntil([&] { return (count = OVC_ListDisplays(nullptr, 0, nullptr, nullptr, 0)) >= 0; }));
  EXPECT_EQ(count, 3);
}

TEST(NoServer, TheListingSaysWhyAndLeavesTheLastErrorEmpty) {
  unsetenv("DISPLAY");
  char error[256] = "";
  EXPECT_EQ(OVC_ListDisplays(nullptr, 0, nullptr, error, sizeof error), -1);
  EXPECT_EQ(std::string(error),
            "Error Domain=OrvantaCapture.X11 Code=1 \"Cannot connect to the X server (DISPLAY "
            "is not set): DISPLAY is missing or not a valid display name\"");
  EXPECT_EQ(lastError(), "");
}

}  // namespace
}  // namespace ovc::x11test
