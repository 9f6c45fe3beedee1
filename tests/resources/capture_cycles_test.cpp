// Thousands of capture cycles against a real X server leave the process as
// they found it: every thread, descriptor, X connection and shared segment a
// capture takes is given back once its stop has wound down, and resident
// memory stays flat. The cycles end in each way a host can end one: before the
// first frame, after a few, from inside the callback, and after a second start
// that was refused while the first was still starting.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "OrvantaCapture.h"
#include "process_probe.h"
#include "screen_fixture.h"
#include "wait_until.h"

namespace ovc::resources {
namespace {

// About 11 s as shipped, 13 s under ASan, 30 s under TSan on two cores.
constexpr int kCycles = 2000;
constexpr auto kTimeout = 20s;   // for one step; generous, for the sanitizer builds on two cores
constexpr auto kWindDown = 30s;  // for the last stops' tasks and threads to end
// Resident memory may grow this much over the whole run: well above what
// glibc's arenas and cached thread stacks wobble by (under 1 MiB here), well
// below a leak of anything a capture allocates per cycle. A 320x240 frame
// buffer is 300 KiB; even 5 KiB a cycle crosses the bound. Smaller leaks are
// LeakSanitizer's to find.
constexpr long kRssGrowthKiB = 8 * 1024;

const std::string kStopped = "[OrvantaCapture] Previous capture stopped";
const std::string kStarted = "[OrvantaCapture] Capture started ";

enum class Ending { beforeFirstFrame, afterFrames, fromCallback, refusedWhileStarting };

struct Cycle {
  Ending ending = Ending::beforeFirstFrame;
  std::atomic<int> frames{0};
  std::atomic<int> framesAtStop{-1};  // counted when OVC_StopCapture returned
  std::atomic<bool> stoppedInCallback{false};
};

std::mutex frameMutex;
std::condition_variable frameArrived;

void onFrame(int32_t, int32_t, const uint8_t*, int32_t, void* user) {
  auto& cycle = *static_cast<Cycle*>(user);
  const int n = ++cycle.frames;
  if (cycle.ending == Ending::fromCallback && n == 1) {
    // Said before the stop: a host that looks right after its start may find
    // the capture already over, and must then also find why.
    cycle.framesAtStop = 1;
    cycle.stoppedInCallback = true;
    OVC_StopCapture();
  }
  { std::lock_guard lock(frameMutex); }
  frameArrived.notify_all();
}

// True once `cycle` has had `n` frames; false after the deadline, or as soon
// as the capture is over without them (a failed start sends nothing).
bool waitForFrames(const Cycle& cycle, int n) {
  const auto deadline = Clock::now() + kTimeout;
  for (;;) {
    {
      std::unique_lock lock(frameMutex);
      if (frameArrived.wait_for(lock, 50ms, [&] { return cycle.frames >= n; })) return true;
    }
    if (!OVC_IsCapturing() || Clock::now() >= deadline) return cycle.frames >= n;
  }
}

// Mostly the cheap endings, so that the run stays short; a stop before the
// first frame also leaves its start to find itself stale and stop its stream.
Ending endingOf(int i) {
  if (i % 100 == 50) return Ending::refusedWhileStarting;
  switch (i % 10) {
    case 0: return Ending::afterFrames;
    case 1:
    case 4:
    case 7: return Ending::fromCallback;
    default: return Ending::beforeFirstFrame;
  }
}

class CaptureCycles : public ScreenTest {
 protected:
  void SetUp() override { startScreen(320, 240); }
};

TEST_F(CaptureCycles, ResourcesReturnToTheirBaseline) {
  // Never freed: a frame already under way may still reach its cycle after the test.
  static auto* const cycles = new std::vector<Cycle>(kCycles);
  static auto* const refused = new Cycle;  // the refused starts' user pointer: never sees a frame
  int stops = 0;
  const auto stop = [&](Cycle& cycle) {
    OVC_StopCapture();
    cycle.framesAtStop = cycle.frames.load();
    ++stops;
  };

  // Warm-up: what the library keeps for good (its task pool, the service's
  // queue) exists from here on and belongs to the baseline.
  const Holdings empty = holdings();
  {
    static auto* const warmUpCycle = new Cycle;
    Cycle& warmUp = *warmUpCycle;
    ASSERT_TRUE(OVC_StartCapture(0, 0, 0, 30, &onFrame, &warmUp));
    ASSERT_TRUE(waitForFrames(warmUp, 2)) << lastError();
    stop(warmUp);
    ASSERT_TRUE(waitUntil([&] { return log_.count(kStopped) == stops; }, kTimeout));
    // The stream's connection and segments go with its stop; wait for them.
    ASSERT_TRUE(waitUntil(
        [&] {
          const Holdings h = holdings();
          return h.sockets == empty.sockets && h.shmMappings == empty.shmMappings;
        },
        kTimeout))
        << holdings().describe();
  }
  const Holdings before = holdings();
  Holdings peak = before;
  const auto started = Clock::now();

  for (int i = 0; i < kCycles; ++i) {
    Cycle& cycle = (*cycles)[i];
    cycle.ending = endingOf(i);
    const int startsBefore = cycle.ending == Ending::refusedWhileStarting
                                 ? log_.countStartingWith(kStarted)
                                 : 0;
    // Every third one scaled, which takes a staging segment besides the pool.
    const int32_t maxWidth = i % 3 == 2 ? 160 : 0;
    ASSERT_TRUE(OVC_StartCapture(0, maxWidth, 0, 30, &onFrame, &cycle));
    // Starting at once; only a descheduled host may see a cycle that stops in
    // its callback end first.
    ASSERT_TRUE(OVC_IsCapturing() || cycle.stoppedInCallback) << "cycle " << i;
    switch (cycle.ending) {
      case Ending::beforeFirstFrame: stop(cycle); break;
      case Ending::afterFrames:
        ASSERT_TRUE(waitForFrames(cycle, 2)) << "cycle " << i << ": " << lastError();
        stop(cycle);
        break;
      case Ending::fromCallback:
        ASSERT_TRUE(
            waitUntil([&] { return cycle.stoppedInCallback && !OVC_IsCapturing(); }, kTimeout))
            << "cycle " << i << ": " << lastError();
        ++stops;
        break;
      case Ending::refusedWhileStarting: {
        ASSERT_TRUE(OVC_StartCapture(0, 0, 0, 30, &onFrame, refused));
        // The refusal's text stands until the first start's commit empties
        // the last error, which may come before it is read.
        const std::string refusal = lastError();
        if (refusal.empty()) {
          EXPECT_TRUE(
              waitUntil([&] { return log_.countStartingWith(kStarted) > startsBefore; }, kTimeout))
              << "cycle " << i << ": the last error went empty, but no start was committed";
        } else {
          EXPECT_EQ(refusal, "capture already running") << "cycle " << i;
        }
        EXPECT_TRUE(OVC_IsCapturing()) << "cycle " << i;
        // The first start goes on undisturbed.
        ASSERT_TRUE(waitForFrames(cycle, 1)) << "cycle " << i << ": " << lastError();
        stop(cycle);
        break;
      }
    }
    EXPECT_FALSE(OVC_IsCapturing()) << "cycle " << i;
    peak.keepPeak(holdings());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  // Every stop task has ended, and the streams of stale starts, which stop
  // without a log line, have let go too.
  EXPECT_TRUE(waitUntil([&] { return log_.count(kStopped) == stops; }, kWindDown))
      << log_.count(kStopped) << " of " << stops << " stops logged";
  const bool flat = waitUntil(
      [&] {
        const Holdings h = holdings();
        // A thread of the warm-up's frame queue may have been on its way out
        // when the baseline was read: fewer threads than then is no leak.
        return h.threads <= before.threads && h.fds == before.fds && h.sockets == before.sockets &&
               h.shmMappings == before.shmMappings;
      },
      kWindDown);
  const Holdings after = holdings();

  int endings[4] = {};
  for (const Cycle& cycle : *cycles) ++endings[static_cast<int>(cycle.ending)];
  std::printf("cycles: %d in %.1f s: %d stopped before the first frame, %d after frames, "
              "%d from the callback, %d after a refused start\n",
              kCycles, seconds, endings[0], endings[1], endings[2], endings[3]);
  std::printf("empty:  %s\n", empty.describe().c_str());
  std::printf("before: %s\n", before.describe().c_str());
  std::printf("peak:   %s\n", peak.describe().c_str());
  std::printf("after:  %s\n", after.describe().c_str());
  std::printf("rss growth: %ld KiB (bound %ld KiB%s)\n", after.rssKiB - before.rssKiB,
              kRssGrowthKiB, kRssIsMeaningful ? "" : ", not applied under a sanitizer");
  std::fflush(stdout);

  EXPECT_TRUE(flat) << "before " << before.describe() << "\nafter  " << after.describe();
  if (kRssIsMeaningful) {
    EXPECT_LE(after.rssKiB - before.rssKiB, kRssGrowthKiB);
  }

  EXPECT_EQ(log_.countStartingWith("[OrvantaCapture] Start failed: "), 0);
  EXPECT_EQ(log_.countStartingWith("[OrvantaCapture] Stop error: "), 0);
  EXPECT_EQ(log_.countStartingWith("[OrvantaCapture] Stream stopped with error: "), 0);
  EXPECT_EQ(refused->frames, 0);
  int late = 0, inCallbackTwice = 0;
  for (const Cycle& cycle : *cycles) {
    // One callback already under way may still run after its stop; no more.
    if (cycle.frames - cycle.framesAtStop > 1) ++late;
    if (cycle.ending == Ending::fromCallback && cycle.frames != 1) ++inCallbackTwice;
  }
  EXPECT_EQ(late, 0) << "cycles with more than one frame after their stop";
  EXPECT_EQ(inCallbackTwice, 0) << "cycles stopped in their callback that had another frame";
}

}  // namespace
}  // namespace ovc::resources
