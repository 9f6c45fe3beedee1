/*
 * Counts and copies frames on the callback's thread while another thread waits for progress, both
 * under one mutex. A frame goes to the raw queue first, if there is one; only an accepted frame
 * replaces the kept copy and counts towards the limit. Closing under the same mutex turns later
 * callbacks into no-ops.
 */
#include "frame_sink.h"

#include <utility>

namespace ovc::grab {

void FrameSink::onFrame(int32_t width, int32_t height, const uint8_t* base, int32_t bytesPerRow,
                        void* self) {
  static_cast<FrameSink*>(self)->deliver(width, height, base, bytesPerRow);
}

void FrameSink::deliver(int32_t width, int32_t height, const uint8_t* base, int32_t bytesPerRow) {
  // Taken before the lock, so waiting for the mutex does not shift the arrival time.
  const Clock::time_point now = Clock::now();
  bool notify = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || limitReached() || width <= 0 || height <= 0) return;
    ++counts_.received;
    counts_.width = width;
    counts_.height = height;
    if (!counts_.first) {
      counts_.first = now;
    } else if (!counts_.second) {
      counts_.second = now;
    }
    counts_.last = now;
    bool kept = true;
    if (settings_.raw) kept = settings_.raw->push(width, height, base, bytesPerRow);
    if (kept && settings_.keepLastFrame) {
      copyFrame(lastFrame_, width, height, base, bytesPerRow, /*packed=*/false);
    }
    if (kept) {
      ++counts_.kept;
    } else {
      ++counts_.dropped;
    }
    // The main thread only needs waking for the first frame and the last one.
    notify = counts_.received == 1 || limitReached();
  }
  if (notify) changed_.notify_all();
}

FrameCounts FrameSink::waitUntil(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] {
    // The first frame ends one wait only: without firstFrameSeen_ each later call would return at
    // once and a polling caller would spin.
    return stopRequested_ || limitReached() || (counts_.received > 0 && !firstFrameSeen_);
  });
  if (counts_.received > 0) firstFrameSeen_ = true;
  return counts_;
}

FrameCounts FrameSink::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

void FrameSink::requestStop() {
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
  }
  changed_.notify_all();
}

Frame FrameSink::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  return std::exchange(lastFrame_, Frame{});
}

}  // namespace ovc::grab
