#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "frame.h"

namespace ovc::grab {

// Writes frames as packed BGRA rows to a file descriptor on a thread of its own,
// so that a slow reader never holds up the capture.
//
// At a constant rate (the default of ovc-grab) the stream has one frame per
// interval from the first frame on: the newest frame, or the one before again
// while the screen is still, so that a reader taking the stream at that rate
// keeps the wall time. A reader slower than the rate (FFmpeg starting its
// encoder takes a few tenths of a second) holds the writer back by at most
// kMaxLagSeconds; the intervals beyond are skipped and counted.
//
// At a variable rate every frame is written once, as it comes: frames wait in
// a small bounded queue, and one that finds it full is dropped.
class RawWriter {
 public:
  enum class Outcome { Running, Finished, ReaderGone, Failed };
  static constexpr int64_t kMaxLagSeconds = 2;

  // `onStop` runs on the writer thread when writing ends early (reader gone,
  // error). `constantFps` 0: the variable rate.
  RawWriter(int fd, size_t maxQueuedFrames, size_t maxQueuedBytes, std::function<void()> onStop,
            int32_t constantFps = 0);
  ~RawWriter();
  RawWriter(const RawWriter&) = delete;
  RawWriter& operator=(const RawWriter&) = delete;

  // Copies one frame into the queue. False when it was dropped (queue full, or
  // writing has ended). Safe to call from the frame callback.
  bool push(int32_t width, int32_t height, const uint8_t* base, int32_t stride);

  // Writes what is queued (at the constant rate: the intervals that begin
  // before `end`), then stops the thread. Later pushes are refused.
  void finish(Clock::time_point end = Clock::now());

  Outcome outcome() const;
  int error() const;  // errno of a failed write
  int64_t framesWritten() const;
  int64_t intervalsSkipped() const;  // at the constant rate, for a slow reader
  // When the first frame came, which starts the constant-rate stream.
  std::optional<Clock::time_point> firstFrameAt() const;

 private:
  void runAtVariableRate();
  void runAtConstantRate();
  Clock::time_point intervalStart(int64_t interval) const;
  void endWriting(int err);  // under mutex_
  bool writeAll(const Frame& frame);

  const int fd_;
  const size_t maxFrames_;
  const size_t maxBytes_;
  const std::function<void()> onStop_;
  const int32_t constantFps_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Frame> queued_;  // at the constant rate: the newest frame, not yet taken
  std::vector<Frame> spare_;  // written frames, whose memory the next pushes reuse
  size_t framesInUse_ = 0;    // queued, being filled or being written
  bool closing_ = false;
  bool ended_ = false;
  Outcome outcome_ = Outcome::Running;
  int error_ = 0;
  int64_t written_ = 0;
  int64_t skipped_ = 0;
  std::optional<Clock::time_point> first_;
  Clock::time_point end_{};
  std::thread thread_;
};

}  // namespace ovc::grab
