// Starts, refusals and stream ends when memory or threads run out: every one
// completes, the state never claims a start that nothing will finish, and no
// exception leaves the library.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "allocation_failures.h"
#include "capture_test.h"
#include "platform/runtime/background_task.h"
#include "platform/runtime/detached_thread.h"
#include "platform/runtime/task_pool.h"

namespace ovc::test {
namespace {

using ::testing::HasSubstr;

constexpr const char* kOutOfMemory = "out of memory";

// Makes sure the lock and the state exist, so that a fault hits what follows.
void touchTheState() { (void)OVC_IsCapturing(); }

class FailurePaths : public CaptureTest {
 protected:
  ~FailurePaths() override { platform::setThreadStartHook(nullptr); }

  // After whatever went wrong (and once the start before has ended), a stop
  // and a fresh start capture as usual.
  void expectTheLibraryStillWorks() {
    OVC_StopCapture();
    const size_t streams = fake.streamCount();
    FrameLog next;
    ASSERT_TRUE(OVC_StartCapture(1, 0, 0, 30, &FrameLog::callback, &next));
    ASSERT_TRUE(fake.waitForStreams(streams + 1));
    ASSERT_TRUE(waitUntil([] { return stateSnapshot().isCapturing; }));
    ASSERT_TRUE(fake.deliverFrame(streams, smallFrame()));
    EXPECT_EQ(next.count(), 1u);
  }
};

// Each exported function as the very first call, with no memory for the lock
// or the state: nothing escapes, and the library works once memory is back.
enum class FirstCall { start, stop, isCapturing, lastError };

void PrintTo(FirstCall call, std::ostream* os) {
  constexpr const char* kNames[] = {"OVC_StartCapture", "OVC_StopCapture", "OVC_IsCapturing",
                                    "OVC_GetLastError"};
  *os << kNames[static_cast<int>(call)];
}

class FirstCallWithoutMemory : public FailurePaths,
                               public ::testing::WithParamInterface<FirstCall> {};

TEST_P(FirstCallWithoutMemory, ThrowsNothingAndLeavesNothingRunning) {
  bool capturing = true;
  {
    NoMemoryHere noMemory;
    switch (GetParam()) {
      case FirstCall::start:
        EXPECT_NO_THROW(OVC_StartCapture(1, 0, 0, 30, &FrameLog::callback, &frames));
        break;
      case FirstCall::stop: EXPECT_NO_THROW(OVC_StopCapture()); break;
      case FirstCall::isCapturing:
        EXPECT_NO_THROW(capturing = OVC_IsCapturing());
        EXPECT_FALSE(capturing);
        break;
      case FirstCall::lastError:
        EXPECT_NO_THROW(std::free(const_cast<char*>(OVC_GetLastError())));
        break;
    }
  }
  EXPECT_FALSE(OVC_IsCapturing());
  expectTheLibraryStillWorks();
}

INSTANTIATE_TEST_SUITE_P(EachFunction, FirstCallWithoutMemory,
                         ::testing::Values(FirstCall::start, FirstCall::stop,
                                           FirstCall::isCapturing, FirstCall::lastError));

// The n-th allocation of OVC_StartCapture fails (alone, or with every later one
// on that thread): the start still ends, captured or failed with a text.
struct SweepCase {
  size_t nth;
  FailureMode mode;
};

void PrintTo(const SweepCase& c, std::ostream* os) {
  *os << "allocation " << c.nth << (c.mode == FailureMode::once ? " alone" : " and later ones");
}

class StartAllocationSweep : public FailurePaths,
                             public ::testing::WithParamInterface<SweepCase> {};

TEST_P(StartAllocationSweep, TheStartEndsCapturedOrFailedWithAText) {
  touchTheState();
  failAllocations(GetParam().nth, GetParam().mode);
  const bool result = OVC_StartCapture(1, 0, 0, 30, &FrameLog::callback, &frames);
  const size_t asked = stopFailingAllocations();
  EXPECT_TRUE(result);

  ASSERT_TRUE(waitUntil([] { return !stateSnapshot().isStarting; }))
      << "still starting; the start asked for " << asked << " allocations";
  const StateSnapshot s = stateSnapshot();
  if (!s.isCapturing) {
    EXPECT_NE(s.lastError, "");
    EXPECT_EQ(s.callback, nullptr);
  }
  expectTheLibraryStillWorks();
}

std::vector<SweepCase> sweepCases() {
  std::vector<SweepCase> cases;
  for (size_t nth = 1; nth <= 8; ++nth) {
    cases.push_back({nth, FailureMode::once});
    cases.push_back({nth, FailureMode::fromThen});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EachAllocation, StartAllocationSweep, ::testing::ValuesIn(sweepCases()),
                         [](const ::testing::TestParamInfo<SweepCase>& info) {
                           return std::to_string(info.param.nth) +
                                  (info.param.mode == FailureMode::once ? "_once" : "_fromThen");
                         });

TEST_F(FailurePaths, AStartWithoutAThreadFailsWithTheReasonAndTheNextStartWorks) {
  touchTheState();
  platform::setThreadStartHook([] { return true; });
  ASSERT_TRUE(OVC_StartCapture(1, 0, 0, 30, &FrameLog::callback, &frames));
  platform::setThreadStartHook(nullptr);

  EXPECT_FALSE(OVC_IsCapturing());
  // What could not be had, where, and which limits refuse it.
  EXPECT_THAT(lastErrorText(), HasSubstr("The start task could not begin: Cannot start the "
                                         "thread \"ovc-task\""));
  EXPECT_THAT(lastErrorText(), HasSubstr("RLIMIT_NPROC"));
  EXPECT_EQ(linesStartingWith("[OrvantaCapture] Start failed: "), 1u);
  EXPECT_EQ(stateSnapshot().callback, nullptr);
  expectTheLibraryStillWorks();
}

// The launch fails, and so does every allocation of the failure handler that
// follows on the same thread: the fixed text still ends the start.
TEST_F(FailurePaths, ALaunchFailureWithoutMemoryEndsTheStartWithTheFixedText) {
  touchTheState();
  platform::setThreadStartHook([] {
    failAllocations(1, FailureMode::fromThen);
    return true;
  });
  const bool result = OVC_StartCapture(1, 0, 0, 30, &FrameLog::callback, &frames);
  stopFailingAllocations();
  platform::setThreadStartHook(nullptr);

  EXPECT_TRUE(result);
  EXPECT_FALSE(OVC_IsCapturing());
  EXPECT_EQ(lastErrorText(), kOutOfMemory);
  expectTheLibraryStillWorks();
}

TEST_F(FailurePaths, ARefusalWithoutMemoryRecordsTheFixedTextAndTheCaptureGoesOn) {
  startCapturing();
  {
    NoMemoryHere noMemory;
    EXPECT_TRUE(OVC_StartCapture(2, 0, 0, 30, &FrameLog::callback, &frames));
  }
  EXPECT_EQ(lastErrorText(), kOutOfMemory);
  EXPECT_TRUE(OVC_IsCapturing());
  ASSERT_TRUE(fake.deliverFrame(0, smallFrame()));
  EXPECT_EQ(frames.count(), 1u);
}

TEST_F(FailurePaths, AStreamThatStopsWithoutMemoryStillEndsTheCapture) {
  startCapturing();
  const auto output = std::dynamic_pointer_cast<CaptureOutput>(fake.delegateOf(0));
  ASSERT_NE(output, nullptr);
  const platform::Error error = serviceError(7, "The display went away");
  {
    NoMemoryHere noMemory;
    EXPECT_NO_THROW(output->streamDidStopWithError(nullptr, error));
  }
  EXPECT_FALSE(OVC_IsCapturing());
  EXPECT_EQ(lastErrorText(), kOutOfMemory);
  expectTheLibraryStillWorks();
}

// Work that waits until the test lets it finish.
class Blocker {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  bool waitEntered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return entered_; });
  }
  void release() {
    std::lock_guard guard(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

std::atomic<int> threadStarts{0};

TEST(TaskPoolThreads, APoolRefusedItsSecondThreadServesAllWorkWithTheFirst) {
  platform::setThreadStartHook([] { return ++threadStarts > 1; });
  Blocker blocker;
  std::atomic<bool> ran{false};
  platform::postToTaskPool([&] { blocker.wait(); });
  ASSERT_TRUE(blocker.waitEntered());
  EXPECT_GE(threadStarts.load(), 2);  // the pool asked for a second thread
  EXPECT_NO_THROW(platform::postToTaskPool([&] { ran = true; }));
  platform::setThreadStartHook(nullptr);

  EXPECT_FALSE(ran.load());
  blocker.release();
  EXPECT_TRUE(waitUntil([&] { return ran.load(); }));
}

TEST(TaskPoolThreads, WithoutAnyThreadPostingThrowsAndKeepsNothing) {
  platform::setThreadStartHook([] { return true; });
  std::atomic<int> ran{0};
  EXPECT_THROW(platform::postToTaskPool([&] { ran += 10; }), std::system_error);
  platform::setThreadStartHook(nullptr);

  // Refused work left in the pool would run first, as the pool's work is served in order.
  platform::postToTaskPool([&] { ran += 1; });
  ASSERT_TRUE(waitUntil([&] { return ran.load() >= 1; }));
  EXPECT_EQ(ran.load(), 1);
}

platform::DetachedTask throwingTask() {
  throw std::runtime_error("escaped");
  co_return;
}

TEST(DetachedTaskDeathTest, AnExceptionThatEscapesATaskEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        throwingTask();
        waitUntil([] { return false; });
      },
      "");
}

}  // namespace
}  // namespace ovc::test
