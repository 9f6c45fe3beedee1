/*
 * Turns the library's frame callback into something a test can wait on and inspect. The callback
 * copies a well-formed frame under the recorder's mutex, notes the first fault, counts the arrival
 * and wakes the waiters. The waits sleep in 50 ms slices and ask OVC_IsCapturing between them.
 * Readers get copies, so a later frame does not change what a test holds.
 */
#include "frame_recorder.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "OrvantaCapture.h"

namespace ovc::x11support {

FrameRecorder& FrameRecorder::make() {
  // The vector holds pointers, so a returned reference stays good when the vector grows. It is
  // itself on the heap and never deleted, so nothing is destroyed at exit either.
  static auto* kept = new std::vector<std::unique_ptr<FrameRecorder>>;
  static std::mutex keptMutex;
  std::lock_guard lock(keptMutex);
  kept->emplace_back(new FrameRecorder);
  return *kept->back();
}

void FrameRecorder::onFrame(int32_t width, int32_t height, const uint8_t* base, int32_t bytesPerRow,
                            void* self) {
  auto& r = *static_cast<FrameRecorder*>(self);
  const auto arrival = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(r.mutex_);
    // Rows may be padded but not short: 641 pixels need at least 2564 bytes.
    const bool broken = !base || width <= 0 || height <= 0 || bytesPerRow < 4 * width;
    // An expected width of 0 means that no size was asked for.
    const bool resized = r.expectedWidth_ > 0 &&
                         (width != r.expectedWidth_ || height != r.expectedHeight_);
    if ((broken || resized) && r.firstFault_.empty()) {
      std::ostringstream s;
      s << "frame " << r.count_ << ": " << width << "x" << height << ", stride " << bytesPerRow
        << ", base " << static_cast<const void*>(base);
      if (resized) s << "; expected " << r.expectedWidth_ << "x" << r.expectedHeight_;
      r.firstFault_ = s.str();
    }
    // A broken frame leaves the latest one as it was, yet is still counted below; one of an
    // unexpected size is copied all the same.
    if (!broken) {
      Frame& f = r.latest_;
      f.width = width;
      f.height = height;
      f.bytesPerRow = bytesPerRow;
      f.arrival = arrival;
      const size_t row = static_cast<size_t>(width) * 4;
      f.bgra.resize(row * height);
      for (int32_t y = 0; y < height; ++y)
        std::memcpy(f.bgra.data() + row * y, base + static_cast<size_t>(bytesPerRow) * y, row);
      // The check runs with the mutex held, so it must not call this recorder's own methods, which
      // would lock it again. Once a fault is noted it no longer runs.
      if (r.check_ && r.firstFault_.empty()) {
        if (std::string why = r.check_(f); !why.empty())
          r.firstFault_ = "frame " + std::to_string(r.count_) + ": " + why;
      }
    }
    r.arrivals_.push_back(arrival);
    ++r.count_;
  }
  r.arrived_.notify_all();
}

std::vector<std::chrono::steady_clock::time_point> FrameRecorder::arrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

void FrameRecorder::expectSize(int width, int height) {
  std::lock_guard lock(mutex_);
  expectedWidth_ = width;
  expectedHeight_ = height;
}

void FrameRecorder::checkEach(std::function<std::string(const Frame&)> check) {
  std::lock_guard lock(mutex_);
  check_ = std::move(check);
}

uint64_t FrameRecorder::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

bool FrameRecorder::waitForCount(uint64_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      // In slices: a capture that failed sends nothing to wake us.
      std::unique_lock lock(mutex_);
      if (arrived_.wait_for(lock, 50ms, [&] { return count_ >= n; })) return true;
    }
    // Count again: the last frame may have come between the end of the slice and this question.
    if (!OVC_IsCapturing()) return count() >= n;
    if (Clock::now() >= deadline) return false;
  }
}

std::optional<Frame> FrameRecorder::waitForFrame(const std::function<bool(const Frame&)>& accept,
                                                 std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  // Frames come only when the picture changes: the one that shows a change
  // made just before this call may have come already, and be the last.
  uint64_t seen = count_ > 0 ? count_ - 1 : 0;
  // With 5 frames counted, seen starts at 4, so the first wait returns at once and the fifth is
  // tried.
  for (;;) {
    if (!arrived_.wait_for(lock, 50ms, [&] { return count_ > seen; })) {
      // In slices, as above: a stopped capture sends nothing more.
      lock.unlock();
      if (!OVC_IsCapturing() || Clock::now() >= deadline) return std::nullopt;
      lock.lock();
      continue;
    }
    // Only the newest frame is tried: if 6 and 7 both come while accept looks at 5, 6 is passed
    // over.
    seen = count_;
    Frame frame = latest_;
    // Unlocked, accept may take its time, or read the recorder, without holding up the callback.
    lock.unlock();
    if (accept(frame)) return frame;
    lock.lock();
  }
}

Frame FrameRecorder::latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

std::string FrameRecorder::firstFault() const {
  std::lock_guard lock(mutex_);
  return firstFault_;
}

std::string lastError() {
  const char* text = OVC_GetLastError();
  // A null text becomes "(null)", which cannot be mistaken for the empty text of no error; free
  // takes null too.
  std::string copy = text ? text : "(null)";
  std::free(const_cast<char*>(text));
  return copy;
}

std::string rateFault(const std::vector<std::chrono::steady_clock::time_point>& arrivals, int gaps,
                      int fps) {
  if (arrivals.size() < static_cast<size_t>(gaps) + 1) {
    return std::to_string(arrivals.size()) + " frames, not " + std::to_string(gaps + 1);
  }
  // A late host's queue of 3 frames and the pacer's grid shorten the span by
  // at most 5 intervals: over 20 gaps or more it keeps above two thirds of
  // the whole, and a stream twice as fast as asked falls below that.
  const auto span = arrivals[gaps] - arrivals[0];
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
  // For 20 gaps at 30 fps the whole is about 667 ms and the limit 444 ms; a 60 fps stream spans
  // some 333 ms and fails. Multiplying before dividing keeps the integer rounding small.
  if (span >= gaps * interval * 2 / 3) return "";
  return std::to_string(gaps + 1) + " frames in " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(span).count()) +
         " ms at " + std::to_string(fps) + " fps";
}

}  // namespace ovc::x11support
