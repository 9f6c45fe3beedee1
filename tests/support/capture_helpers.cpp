/*
 * Brings the library and its fake service back to rest between tests and hands tests copies of
 * what the library holds. Settling stops the capture, then keeps freeing held calls until two
 * looks at the task pool and the fake agree that no work is left, and then resets both. Frames
 * travel from the C callback through the user pointer to a log object, whose mutex guards its hook
 * and its frames.
 */
#include "capture_helpers.h"

#include <cstdlib>

#include "platform/runtime/task_pool.h"
#include "state/capture_state.h"

namespace ovc::test {

std::string lastErrorText() {
  const char* text = OVC_GetLastError();
  if (!text) return "<null>";
  std::string copy(text);
  std::free(const_cast<char*>(text));
  return copy;
}

StateSnapshot stateSnapshot() {
  platform::LockGuard guard(stateLock());
  const CaptureState& s = state();
  StateSnapshot snapshot;
  snapshot.stream = s.stream.get();
  snapshot.output = s.output.get();
  snapshot.queue = s.queue.get();
  snapshot.isCapturing = s.isCapturing;
  snapshot.isStarting = s.isStarting;
  snapshot.callback = s.callback;
  snapshot.userData = s.userData;
  snapshot.lastError = s.lastError;
  snapshot.generation = s.generation;
  return snapshot;
}

void setGeneration(uint64_t generation) {
  platform::LockGuard guard(stateLock());
  state().generation = generation;
}

namespace {

// Nothing in flight: neither the task pool nor the fake has work, and no work
// went from one to the other while they were looked at (their counts stayed).
bool atRest() {
  // One idle reading of both is not enough, as work can hop over in between. Say the pool reads
  // idle with 5 posted, then an answer of the fake posts a task and ends, and the fake reads idle
  // too: the second pool reading shows 6, so the result is false.
  const platform::TaskPoolActivity poolBefore = platform::taskPoolActivity();
  const FakeService::Activity fakeBefore = fakeService().activity();
  const platform::TaskPoolActivity poolAfter = platform::taskPoolActivity();
  const FakeService::Activity fakeAfter = fakeService().activity();
  return poolBefore.idle && fakeBefore.idle && poolAfter.idle && fakeAfter.idle &&
         poolBefore.posted == poolAfter.posted && fakeBefore.posted == fakeAfter.posted;
}

}  // namespace

bool settleLibrary(std::chrono::milliseconds limit) {
  OVC_StopCapture();
  const bool settled = waitUntil(
      [] {
        fakeService().releaseAll();  // also what a task asked for after the stop
        return atRest();
      },
      limit);
  // After a timeout nothing is reset, because running work may still use the fake and the state.
  if (!settled) return false;
  fakeService().reset();
  platform::LockGuard guard(stateLock());
  state() = CaptureState();
  return true;
}

void FrameLog::callback(int32_t width, int32_t height, const uint8_t* baseAddress,
                        int32_t bytesPerRow, void* userData) {
  static_cast<FrameLog*>(userData)->add({width, height, baseAddress, bytesPerRow, userData});
}

void FrameLog::setHook(std::function<void(const Frame&)> hook) {
  std::lock_guard guard(mutex_);
  hook_ = std::move(hook);
}

void FrameLog::add(const Frame& frame) {
  std::function<void(const Frame&)> hook;
  {
    std::lock_guard guard(mutex_);
    hook = hook_;
  }
  // Called without the mutex, so a hook may block or call count(). The frame is recorded
  // afterwards, so waitForCount() does not see it before the hook is done.
  if (hook) hook(frame);
  {
    std::lock_guard guard(mutex_);
    frames_.push_back(frame);
  }
  added_.notify_all();
}

std::vector<FrameLog::Frame> FrameLog::frames() const {
  std::lock_guard guard(mutex_);
  return frames_;
}

size_t FrameLog::count() const {
  std::lock_guard guard(mutex_);
  return frames_.size();
}

bool FrameLog::waitForCount(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return added_.wait_for(lock, limit, [&] { return frames_.size() >= count; });
}

}  // namespace ovc::test
