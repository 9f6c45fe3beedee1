// What producers send wrongly, staged by the tests' own PipeWire source
// (ovc-test-producer) behind the fake portal: every frame the host gets is a
// whole picture of the right size, every skipped buffer is logged, and the
// capture goes on.

#include <OrvantaCapture.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frame_recorder.h"
#include "log_capture.h"
#include "wait_until.h"
#include "wayland_stack.h"

namespace ovc::portaltest {
namespace {

using namespace x11support;
using waylandsupport::WaylandStack;
using waylandsupport::WaylandStackOptions;

constexpr int kWidth = 640, kHeight = 480;
constexpr int kBand = 16;  // the producer's white band
constexpr const char* kSkipped = "[OrvantaCapture] Screen cast frame skipped: ";

// ovc-test-producer, its output in a file of a private folder, ended by pid.
// It starts once the stack is up (start()), whose PipeWire it connects to.
class Producer {
 public:
  explicit Producer(std::vector<std::string> args) : args_(std::move(args)) {
    char dir[] = "/tmp/ovc-producer.XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("no folder for the producer");
    dir_ = dir;
  }
  void start() {
    const std::string program = waylandsupport::stackProgram(OVC_WAYLAND_BIN_DIR
                                                             "/ovc-test-producer");
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args_.begin(), args_.end());
    const std::string out = output();
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      _exit(127);
    }
  }
  ~Producer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::remove(output().c_str());
    std::remove(nodeFile().c_str());
    rmdir(dir_.c_str());
  }

  std::string output() const { return dir_ + "/out"; }
  std::string nodeFile() const { return dir_ + "/node"; }
  std::string text() const {
    std::ifstream in(output());
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // The rest of the last whole line that starts with `prefix`.
  std::string last(const std::string& prefix) const {
    std::istringstream lines(text());
    std::string found;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(prefix, 0) == 0) found = line.substr(prefix.size());
    }
    return found;
  }
  bool waitFor(const std::string& line) const {
    return waitUntil([&] { return ("\n" + text()).find("\n" + line + "\n") != std::string::npos; });
  }
  // Hands the producer's node to the fake portal's next Start.
  bool publishNode() const {
    if (!waitUntil([&] { return !last("node ").empty(); })) return false;
    std::ofstream(nodeFile()) << last("node ") << "\n";
    return true;
  }

 private:
  std::vector<std::string> args_;
  std::string dir_;
  pid_t pid_ = -1;
};

// A picture of the producer: gray rows and one band of white ones, every
// pixel opaque and nothing of the red that its faulty buffers hold. At the
// native size the band is exactly kBand rows; scaled, rows stay uniform.
std::string pictureFault(const Frame& frame, bool native) {
  int white = 0;
  for (int y = 0; y < frame.height; ++y) {
    const uint8_t* first = frame.at(0, y);
    for (int x = 0; x < frame.width; ++x) {
      const uint8_t* p = frame.at(x, y);
      if (p[3] != 255) return "a pixel not opaque at row " + std::to_string(y);
      if (p[2] > p[0] + 8) return "red at row " + std::to_string(y);
      if (std::memcmp(p, first, 4) != 0) return "row " + std::to_string(y) + " not uniform";
    }
    if (native && first[0] != 0x40 && first[0] != 0xff) {
      return "row " + std::to_string(y) + " neither gray nor white";
    }
    white += first[0] == 0xff;
  }
  if (native && white != kBand) return std::to_string(white) + " white rows";
  return "";
}

class ProducerFaultsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    OVC_StopCapture();
    waitUntil([] { return !OVC_IsCapturing(); });
  }

  static FrameRecorder& captureFrom(Producer& producer, int fps, bool native) {
    producer.start();
    FrameRecorder& frames = FrameRecorder::make();
    frames.expectSize(kWidth, kHeight);
    frames.checkEach([native](const Frame& f) { return pictureFault(f, native); });
    EXPECT_TRUE(producer.publishNode()) << producer.text();
    OVC_StartCapture(0, 0, 0, fps, &FrameRecorder::onFrame, &frames);
    return frames;
  }
};

WaylandStackOptions fakePortalFor(const Producer& producer) {
  WaylandStackOptions options;
  options.portal = WaylandStackOptions::Portal::Fake;
  options.fakePortalArgs = {"--node-file=" + producer.nodeFile(),
                            "--size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight)};
  options.picture = false;
  return options;
}

TEST_F(ProducerFaultsTest, EveryFrameIsAWholePictureWhateverTheProducerSends) {
  struct Case {
    const char* name;
    std::vector<std::string> producerArgs;
    std::vector<std::string> skipped;  // the log's reasons
    const char* producerSays;          // a line the producer prints; frames come after it
    bool native;
  };
  const std::vector<Case> cases = {
      {"faulty buffers, their damage counted",
       {"--faults"},
       {"its chunk is empty (a cursor-only buffer)", "the producer marked it corrupted",
        "its stride does not fit the format's width", "it is smaller than the format's frame",
        "its frame does not start on a whole pixel"},
       nullptr,
       true},
      {"hostile damage rectangles", {"--hostile-damage", "--faults"}, {}, nullptr, true},
      {"a size renegotiated mid-stream", {"--resize-every=20"}, {}, "size 320x240", false},
      {"no buffer for a second", {"--pause-every=20"}, {}, "resumed", true},
      {"buffers lost on the way", {"--lost-buffers"}, {}, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LogCapture::Replay::whenAsked);
    Producer producer(c.producerArgs);
    WaylandStack stack(fakePortalFor(producer));
    FrameRecorder& frames = captureFrom(producer, 30, c.native);
    EXPECT_TRUE(frames.waitForCount(10)) << lastError() << producer.text();
    for (const std::string& reason : c.skipped) {
      EXPECT_TRUE(log.waitForLine(kSkipped + reason)) << reason;
      EXPECT_EQ(log.count(kSkipped + reason), 1) << "once a stream: " << reason;
    }
    if (c.producerSays) {
      ASSERT_TRUE(producer.waitFor(c.producerSays)) << producer.text();
      const uint64_t before = frames.count();
      EXPECT_TRUE(frames.waitForCount(before + 5))
          << "no frames after \"" << c.producerSays << "\": " << lastError();
    }
    EXPECT_TRUE(OVC_IsCapturing());
    EXPECT_EQ(lastError(), "");
    OVC_StopCapture();
    EXPECT_EQ(frames.firstFault(), "");
    if (HasFailure()) log.replayOnClose();
  }
}

// A buffer whose damage list is empty shows nothing new: the host gets no
// more frames than the producer made pictures, although it sends twice as
// many buffers.
TEST_F(ProducerFaultsTest, ABufferWithoutDamageIsNoNewFrame) {
  Producer producer({"--still"});
  WaylandStack stack(fakePortalFor(producer));
  FrameRecorder& frames = captureFrom(producer, 30, true);
  ASSERT_TRUE(frames.waitForCount(30)) << lastError() << producer.text();
  OVC_StopCapture();
  const uint64_t delivered = frames.count();
  const uint64_t pictures = std::stoull(producer.last("picture "));
  EXPECT_LE(delivered, pictures);
  EXPECT_EQ(frames.firstFault(), "");
}

// A producer that sends faster than it was asked to (30 frames a second
// whatever the rate) is paced by the library itself.
TEST_F(ProducerFaultsTest, AProducerFasterThanTheHostsRateIsPaced) {
  Producer producer({});
  WaylandStack stack(fakePortalFor(producer));
  constexpr int kFps = 10;
  constexpr int kGaps = 20;
  FrameRecorder& frames = captureFrom(producer, kFps, true);
  ASSERT_TRUE(frames.waitForCount(kGaps + 1)) << lastError() << producer.text();
  EXPECT_EQ(rateFault(frames.arrivals(), kGaps, kFps), "");
}

// The producer is asked for the host's rate as its maximum, never more.
TEST_F(ProducerFaultsTest, TheProducerIsAskedForTheHostsRate) {
  for (int fps : {1, 5, 30}) {
    SCOPED_TRACE(fps);
    Producer producer({});
    WaylandStack stack(fakePortalFor(producer));
    FrameRecorder& frames = captureFrom(producer, fps, true);
    ASSERT_TRUE(frames.waitForCount(1)) << lastError() << producer.text();
    EXPECT_EQ(producer.last("maxrate "), std::to_string(fps) + "/1") << producer.text();
    OVC_StopCapture();
  }
}

// A cast that streams but never sends a frame (xdg-desktop-portal-wlr 0.7 on
// a still screen that an earlier cast of it has copied) ends as a stream the
// service stopped: the host is told, and is not left capturing for ever.
TEST_F(ProducerFaultsTest, ACastWithoutAFirstFrameEndsWithAnError) {
  LogCapture log;
  Producer producer({"--silent"});
  WaylandStack stack(fakePortalFor(producer));
  FrameRecorder& frames = captureFrom(producer, 30, true);
  ASSERT_TRUE(log.waitForLineAfter("[OrvantaCapture] Capture started display=")) << log.text();
  EXPECT_TRUE(waitUntil([] { return !OVC_IsCapturing(); })) << "still capturing";
  EXPECT_NE(lastError().find("The screen cast sent no frame within 5 s"), std::string::npos)
      << lastError();
  const auto stopped = log.waitForLineAfter("[OrvantaCapture] Stream stopped with error: ");
  ASSERT_TRUE(stopped) << log.text();
  EXPECT_EQ(*stopped, lastError());
  EXPECT_EQ(frames.count(), 0u);
}

}  // namespace
}  // namespace ovc::portaltest
