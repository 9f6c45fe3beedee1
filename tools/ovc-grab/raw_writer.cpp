#include "raw_writer.h"

#include <unistd.h>

#include <cerrno>

namespace ovc::grab {

RawWriter::RawWriter(int fd, size_t maxQueuedFrames, size_t maxQueuedBytes,
                     std::function<void()> onStop)
    : fd_(fd),
      maxFrames_(maxQueuedFrames < 1 ? 1 : maxQueuedFrames),
      maxBytes_(maxQueuedBytes),
      onStop_(std::move(onStop)),
      thread_([this] { run(); }) {}

RawWriter::~RawWriter() { finish(); }

bool RawWriter::push(int32_t width, int32_t height, const uint8_t* base, int32_t stride) {
  const size_t frameBytes = size_t(width) * 4 * size_t(height);
  Frame frame;
  {
    std::lock_guard lock(mutex_);
    if (closing_ || ended_) return false;
    // One frame always fits, however large; more only within the byte budget.
    const bool fits = framesInUse_ == 0 ||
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
    queued_.push_back(std::move(frame));
  }
  wake_.notify_one();
  return true;
}

void RawWriter::finish() {
  {
    std::lock_guard lock(mutex_);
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

void RawWriter::run() {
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
      ended_ = true;
      error_ = err;
      outcome_ = err == EPIPE ? Outcome::ReaderGone : Outcome::Failed;
      queued_.clear();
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
