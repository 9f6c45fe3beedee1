// A host that starts and stops as fast as it can call the library: thousands
// of starts are superseded before they get anywhere, yet each runs its course
// (starts are never cancelled). What that costs must stay bounded whatever the
// rate: the host's threads and descriptors, and the X server's client table,
// which other programs on the display need too. The capture after the flood
// comes up at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

#include "OrvantaCapture.h"
#include "child_process.h"
#include "frame_recorder.h"
#include "process_probe.h"
#include "screen_fixture.h"
#include "wait_until.h"

namespace ovc::resources {
namespace {

constexpr int kPairs = 5000;
constexpr int kMaxThreads = 64;
constexpr int kMaxDescriptors = 64;
constexpr auto kFirstFrameWithin = 2s;
constexpr auto kWindDown = 120s;  // for every superseded start, under the sanitizers on two cores

// The peaks of what the host holds while it runs.
class Sampler {
 public:
  Sampler() : thread_([this] { run(); }) {}
  ~Sampler() { stop(); }

  // The peaks so far; the sampling ends.
  Holdings stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  void run() {
    while (!done_) {
      peak_.keepPeak(holdings());
      // Pacing only: a peak lasts longer than this.
      std::this_thread::sleep_for(1ms);
    }
  }

  std::atomic<bool> done_{false};
  Holdings peak_;  // the sampling thread's until stop()
  std::thread thread_;
};

// Another program on the display, connecting every 100 ms in a process of its
// own (a client of its own in this process would connect behind the library's
// back, racing it in libXau).
class OtherClient {
 public:
  explicit OtherClient(const std::string& display)
      : output_(memfd_create("x-client-probe", MFD_CLOEXEC)) {
    paint::ChildSetup setup;
    setup.argv = {OVC_X_CLIENT_PROBE, display};
    setup.stdoutFd = output_;
    pid_ = paint::spawn(setup);
  }
  ~OtherClient() {
    end();
    close(output_);
  }

  void end() {
    if (pid_ > 0) paint::terminate(pid_);
  }
  int connections() const { return lines("ok\n"); }
  int refusals() const { return lines("refused"); }
  std::string output() const { return paint::contentsOf(output_); }

 private:
  int lines(const std::string& start) const {
    const std::string text = output();
    int n = 0;
    for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
      if (text.compare(at, start.size(), start) == 0) ++n;
      if (text.find('\n', at) == std::string::npos) break;
    }
    return n;
  }

  int output_;
  pid_t pid_ = -1;
};

std::atomic<int> floodFrames{0};
void countFrame(int32_t, int32_t, const uint8_t*, int32_t, void*) { ++floodFrames; }

class StartFlood : public ScreenTest {
 protected:
  void SetUp() override { startScreen(320, 240); }
};

TEST_F(StartFlood, CostsStayBoundedAndTheNextCaptureComesUpAtOnce) {
  // Warm-up: what the library keeps for good belongs to the baseline.
  {
    FrameRecorder& warmUp = FrameRecorder::make();
    OVC_StartCapture(0, 0, 0, 30, &FrameRecorder::onFrame, &warmUp);
    ASSERT_TRUE(warmUp.waitForCount(1)) << lastError();
    OVC_StopCapture();
    // Also the frame memory of the tests before, when the binary runs whole.
    ASSERT_TRUE(waitUntil([] {
      const Holdings h = holdings();
      return h.sockets == 0 && h.shmMappings == 0;
    })) << holdings().describe();
  }
  OtherClient other(display_->name());
  ASSERT_TRUE(waitUntil([&] { return other.connections() > 0; })) << other.output();
  Sampler sampler;
  const Holdings before = holdings();  // with the sampler's thread and the client's output

  const auto floodStarted = Clock::now();
  for (int i = 0; i < kPairs; ++i) {
    OVC_StartCapture(0, 0, 0, 30, &countFrame, nullptr);
    OVC_StopCapture();
  }
  const auto floodEnded = Clock::now();

  FrameRecorder& frames = FrameRecorder::make();
  OVC_StartCapture(0, 0, 0, 30, &FrameRecorder::onFrame, &frames);
  const bool framed = frames.waitForCount(1);
  const auto firstFrame = Clock::now();
  OVC_StopCapture();

  // The superseded starts still run their course after that frame: the other
  // client keeps connecting until all of them have let go.
  const bool woundDown = waitUntil(
      [&] {
        const Holdings h = holdings();
        return h.sockets == before.sockets && h.shmMappings == before.shmMappings &&
               h.fds == before.fds && h.threads <= before.threads;
      },
      kWindDown);
  const auto allDone = Clock::now();
  const Holdings peak = sampler.stop();
  other.end();

  const auto ms = [](auto d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf("%d start/stop pairs in %lld ms; the next start's first frame after %lld ms; "
              "all wound down after %lld ms\n",
              kPairs, ms(floodEnded - floodStarted), ms(firstFrame - floodEnded),
              ms(allDone - floodEnded));
  std::printf("before: %s\npeak:   %s\nother client: %d connections, %d refused\n",
              before.describe().c_str(), peak.describe().c_str(), other.connections(),
              other.refusals());
  std::fflush(stdout);

  ASSERT_TRUE(framed) << lastError();
  EXPECT_LE(firstFrame - floodEnded, kFirstFrameWithin);
  EXPECT_TRUE(woundDown) << holdings().describe();
  EXPECT_LE(peak.threads, kMaxThreads);
  EXPECT_LE(peak.fds, kMaxDescriptors);
  // One connection to the display, however many starts share it (and for a
  // moment two, when the last user lets go as the next one connects anew).
  EXPECT_LE(peak.sockets, before.sockets + 2);
  EXPECT_EQ(other.refusals(), 0) << other.output();
  EXPECT_GT(other.connections(), 1);
  // Superseded before they began, the flood's starts reach the host with nothing.
  EXPECT_EQ(floodFrames, 0);
  EXPECT_EQ(log_.countStartingWith("[OrvantaCapture] Start failed: "), 0);
  EXPECT_EQ(log_.countStartingWith("[OrvantaCapture] Stream stopped with error: "), 0);
}

}  // namespace
}  // namespace ovc::resources
