// A host whose callback takes a second over every frame, at 1920x1080 and 30
// fps: the capture drops the frames the host cannot take instead of queueing
// them, so memory stays where it was (a queued frame would be 8 MB), and the
// host is called about once per second, never twice at a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

#include "OrvantaCapture.h"
#include "process_probe.h"
#include "screen_fixture.h"
#include "wait_until.h"

namespace ovc::resources {
namespace {

constexpr auto kCallbackTakes = 1s;
constexpr auto kWatchFor = 4s;
// Less than half a frame of 1920x1080x4 (8,100 KiB): one frame more in memory
// shows; heap and stack noise does not come near.
constexpr long kRssGrowthKiB = 4 * 1024;

struct SlowHost {
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  std::atomic<Clock::rep> firstCall{0};
};

void onFrameSlowly(int32_t, int32_t, const uint8_t*, int32_t, void* user) {
  auto& host = *static_cast<SlowHost*>(user);
  if (host.inside.exchange(true)) ++host.overlaps;
  if (host.calls++ == 0) host.firstCall = Clock::now().time_since_epoch().count();
  std::this_thread::sleep_for(kCallbackTakes);  // the slow host under test, not a wait
  host.inside = false;
}

class SlowHostTest : public ScreenTest {
 protected:
  void SetUp() override { startScreen(1920, 1080); }
};

TEST_F(SlowHostTest, FramesAreDroppedNotQueued) {
  static auto* const slowHost = new SlowHost;  // never freed: its last call may outlive the test
  SlowHost& host = *slowHost;
  const int mappingsBefore = holdings().shmMappings;
  ASSERT_TRUE(OVC_StartCapture(0, 0, 0, 30, &onFrameSlowly, &host));
  // From the second call on every buffer of the capture has been filled once:
  // what it needs is resident, and the growth from here is what piles up.
  ASSERT_TRUE(waitUntil([&] { return host.calls >= 2 || !OVC_IsCapturing(); }, 20s));
  ASSERT_GE(host.calls, 2) << lastError();
  const long baselineKiB = residentKiB();
  const Clock::time_point first{Clock::duration{host.firstCall.load()}};

  long peakKiB = baselineKiB;
  const auto until = first + kWatchFor;
  while (Clock::now() < until) {
    peakKiB = std::max(peakKiB, residentKiB());
    std::this_thread::sleep_for(20ms);  // sampling memory over a fixed span
  }
  OVC_StopCapture();
  const int calls = host.calls;
  const double seconds = std::chrono::duration<double>(Clock::now() - first).count();

  std::printf("slow host: %d calls in %.2f s since the first; rss %ld KiB at the 2nd call, "
              "peak %ld KiB, growth %ld KiB (bound %ld KiB)\n",
              calls, seconds, baselineKiB, peakKiB, peakKiB - baselineKiB, kRssGrowthKiB);
  std::fflush(stdout);

  // Bounded under the sanitizers too: a dropped frame allocates nothing, so
  // their quarantine and shadow memory stay still here (both grow by ~40 KiB).
  EXPECT_LE(peakKiB - baselineKiB, kRssGrowthKiB);
  EXPECT_EQ(host.overlaps, 0);
  // One call begins whenever the previous one returns, as long as the capture runs.
  EXPECT_GE(calls, static_cast<int>(std::floor(seconds)) - 1);
  EXPECT_LE(calls, static_cast<int>(std::ceil(seconds)) + 1);
  EXPECT_EQ(log_.countStartingWith("[OrvantaCapture] Stream stopped with error: "), 0);
  // The frames still queued behind the last slow call hold their buffers until
  // it returns; the next test of this binary starts from a process without them.
  EXPECT_TRUE(waitUntil([&] { return holdings().shmMappings <= mappingsBefore; }))
      << holdings().describe();
}

}  // namespace
}  // namespace ovc::resources
