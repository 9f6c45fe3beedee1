#include "capture_helpers.h"

#include <cstdlib>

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
