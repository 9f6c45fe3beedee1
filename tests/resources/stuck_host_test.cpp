// A host whose frame callbacks never return, restarted again and again as a
// watchdog restarts a stuck pipeline: each stuck capture holds back only itself.
// The next capture still delivers, every stop is still answered, and when the
// X server dies its error still reaches the host.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>

#include "OrvantaCapture.h"
#include "screen_fixture.h"
#include "wait_until.h"

namespace ovc::resources {
namespace {

// More than the 16 threads the frame queues once shared with the services.
constexpr int kStuckCaptures = 20;

// Callbacks of stuck captures wait here until the test ends.
struct StuckHost {
  std::mutex mutex;
  std::condition_variable released;
  bool open = false;
  std::atomic<int> inside{0};
  std::atomic<int> returned{0};
};

void onFrameNeverReturning(int32_t, int32_t, const uint8_t*, int32_t, void* user) {
  auto& host = *static_cast<StuckHost*>(user);
  ++host.inside;
  std::unique_lock lock(host.mutex);
  host.released.wait(lock, [&] { return host.open; });
  ++host.returned;
}

void onFrameCount(int32_t, int32_t, const uint8_t*, int32_t, void* user) {
  ++*static_cast<std::atomic<int>*>(user);
}

class StuckHostTest : public ScreenTest {
 protected:
  void SetUp() override { startScreen(320, 240); }
};

TEST_F(StuckHostTest, StuckCallbacksOfStoppedCapturesHoldBackNoOtherCapture) {
  static auto* const host = new StuckHost;  // never freed: threads may still leave it late
  for (int i = 0; i < kStuckCaptures; ++i) {
    ASSERT_TRUE(OVC_StartCapture(0, 0, 0, 30, &onFrameNeverReturning, host));
    ASSERT_TRUE(waitUntil([&] { return host->inside.load() == i + 1; }, 20s))
        << "capture " << i + 1 << " never called back; last error: " << lastError();
    OVC_StopCapture();
    EXPECT_FALSE(OVC_IsCapturing());
  }
  // Every stop was answered by the service although its callback still runs.
  EXPECT_TRUE(log_.waitForLine("[OrvantaCapture] Previous capture stopped", kStuckCaptures, 20s));

  static std::atomic<int> frames{0};
  ASSERT_TRUE(OVC_StartCapture(0, 0, 0, 30, &onFrameCount, &frames));
  EXPECT_TRUE(waitUntil([] { return frames.load() >= 2; }, 20s)) << lastError();
  EXPECT_TRUE(OVC_IsCapturing());

  display_->killServer(SIGKILL);
  EXPECT_TRUE(waitUntil([] { return !OVC_IsCapturing(); }, 20s));
  EXPECT_NE(lastError().find("The connection to the X server was lost"), std::string::npos)
      << lastError();
  EXPECT_EQ(host->returned.load(), 0);

  {
    std::lock_guard guard(host->mutex);
    host->open = true;
  }
  host->released.notify_all();
  EXPECT_TRUE(waitUntil([&] { return host->returned.load() == kStuckCaptures; }, 20s));
}

}  // namespace
}  // namespace ovc::resources
