#include "raw_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>

namespace ovc::grab {

RawWriter::RawWriter(int fd, size_t maxQueuedFrames, size_t maxQueuedBytes,
                     std::function<void()> onStop, int32_t constantFps)
    : fd_(fd),
      maxFrames_(maxQueuedFrames < 1 ? 1 : maxQueuedFrames),
      maxBytes_(maxQueuedBytes),
      onStop_(std::move(onStop)),
      constantFps_(constantFps > 0 ? constantFps : 0),
      thread_([this] { constantFps_ ? runAtConstantRate() : runAtVariableRate(); }) {}

RawWriter::~RawWriter() { finish(); }

bool RawWriter::push(int32_t width, int32_t height, const uint8_t* base, int32_t stride) {
  const Clock::time_point now = Clock::now();
  const size_t frameBytes = size_t(width) * 4 * size_t(height);
  Frame frame;
  {
    std::lock_guard lock(mutex_);
    if (closing_ || ended_) return false;
    // One frame always fits, however large; more only within the byte budget.
    // At the constant rate a new frame takes the place of one not yet written.
    const bool fits = constantFps_ || framesInUse_ == 0 ||
                      (framesInUse_ < maxFrames_ && (framesInUse_ + 1) * frameBytes <= maxBytes_);
    if (!fits) return false;
    ++framesInUse_;
    if (!spare_.empty()) {
      frame = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  // Outside the lock: the writer thread never waits for a copy.
  copyFrame(frame, width, height, base, stride, /*packed=*/true);
  {
    std::lock_guard lock(mutex_);
    if (constantFps_) {
      if (!first_) first_ = now;
      for (Frame& unwritten : queued_) spare_.push_back(std::move(unwritten));
      queued_.clear();
      --framesInUse_;  // only the copy counts at the constant rate
    }
    queued_.push_back(std::move(frame));
  }
  wake_.notify_one();
  return true;
}

void RawWriter::finish(Clock::time_point end) {
  {
    std::lock_guard lock(mutex_);
    if (!closing_) end_ = end;
    closing_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

RawWriter::Outcome RawWriter::outcome() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}

int RawWriter::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

int64_t RawWriter::framesWritten() const {
  std::lock_guard lock(mutex_);
  return written_;
}

int64_t RawWriter::intervalsSkipped() const {
  std::lock_guard lock(mutex_);
  return skipped_;
}

std::optional<Clock::time_point> RawWriter::firstFrameAt() const {
  std::lock_guard lock(mutex_);
  return first_;
}

Clock::time_point RawWriter::intervalStart(int64_t interval) const {
  // Counted from the first frame, not added up, so that no rounding accumulates.
  return *first_ + std::chrono::nanoseconds(interval * 1'000'000'000 / constantFps_);
}

void RawWriter::endWriting(int err) {
  ended_ = true;
  error_ = err;
  outcome_ = err == EPIPE ? Outcome::ReaderGone : Outcome::Failed;
  queued_.clear();
}

void RawWriter::runAtConstantRate() {
  Frame current;  // written last, and again while no newer one comes
  for (int64_t interval = 0;; ++interval) {
    {
      std::unique_lock lock(mutex_);
      const auto finishing = [&] { return closing_ && framesInUse_ == 0; };
      if (interval == 0) {
        wake_.wait(lock, [&] { return !queued_.empty() || finishing(); });
      } else {
        // An interval's frame is chosen half an interval after it begins, so
        // that frames paced at this rate land each in an interval of its own
        // despite some jitter. When finishing, the rest is chosen at once.
        const Clock::time_point begins = intervalStart(interval);
        wake_.wait_until(lock, begins + (intervalStart(interval + 1) - begins) / 2, finishing);
        // Behind a slow reader by more than the lag allowed: skip ahead.
        const double elapsed = std::chrono::duration<double>(Clock::now() - *first_).count();
        const auto due = int64_t(std::floor(elapsed * constantFps_ - 0.5)) + 1;
        const int64_t maxBehind = kMaxLagSeconds * constantFps_;
        if (interval < due - maxBehind) {
          skipped_ += due - maxBehind - interval;
          interval = due - maxBehind;
        }
      }
      if (finishing() && ((queued_.empty() && current.empty()) ||
                          (interval > 0 && intervalStart(interval) >= end_))) {
        ended_ = true;
        outcome_ = Outcome::Finished;
        return;
      }
      if (!queued_.empty()) {
        if (!current.empty()) spare_.push_back(std::move(current));
        current = std::move(queued_.front());
        queued_.pop_front();
      }
    }
    const bool ok = writeAll(current);
    const int err = errno;
    {
      std::lock_guard lock(mutex_);
      if (ok) {
        ++written_;
        continue;
      }
      endWriting(err);
    }
    if (onStop_) onStop_();
    return;
  }
}

void RawWriter::runAtVariableRate() {
  for (;;) {
    Frame frame;
    {
      std::unique_lock lock(mutex_);
      // A push still copying counts as in use: it is written before the end.
      wake_.wait(lock, [&] { return !queued_.empty() || (closing_ && framesInUse_ == 0); });
      if (queued_.empty()) {
        ended_ = true;
        outcome_ = Outcome::Finished;
        return;
      }
      frame = std::move(queued_.front());
      queued_.pop_front();
    }
    const bool ok = writeAll(frame);
    const int err = errno;
    {
      std::lock_guard lock(mutex_);
      --framesInUse_;
      if (ok) {
        ++written_;
        spare_.push_back(std::move(frame));
        continue;
      }
      endWriting(err);
    }
    if (onStop_) onStop_();
    return;
  }
}

// Not const: it writes the file.
bool RawWriter::writeAll(const Frame& frame) {  // NOLINT(readability-make-member-function-const)
  const uint8_t* p = frame.pixels.data();
  size_t left = frame.pixels.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= size_t(n);
  }
  return true;
}

}  // namespace ovc::grab
