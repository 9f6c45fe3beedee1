#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "frame.h"

namespace ovc::grab {

// Writes frames as packed BGRA rows to a file descriptor on a thread of its own,
// so that a slow reader never holds up the capture: frames wait in a small
// bounded queue, and one that finds it full is dropped.
class RawWriter {
 public:
  enum class Outcome { Running, Finished, ReaderGone, Failed };

  // `onStop` runs on the writer thread when writing ends early (reader gone, error).
  RawWriter(int fd, size_t maxQueuedFrames, size_t maxQueuedBytes, std::function<void()> onStop);
  ~RawWriter();
  RawWriter(const RawWriter&) = delete;
  RawWriter& operator=(const RawWriter&) = delete;

  // Copies one frame into the queue. False when it was dropped (queue full, or
  // writing has ended). Safe to call from the frame callback.
  bool push(int32_t width, int32_t height, const uint8_t* base, int32_t stride);

  // Writes what is queued, then stops the thread. Later pushes are refused.
  void finish();

  Outcome outcome() const;
  int error() const;  // errno of a failed write
  int64_t framesWritten() const;

 private:
  void run();
  bool writeAll(const Frame& frame);

  const int fd_;
  const size_t maxFrames_;
  const size_t maxBytes_;
  const std::function<void()> onStop_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Frame> queued_;
  std::vector<Frame> spare_;  // written frames, whose memory the next pushes reuse
  size_t framesInUse_ = 0;    // queued, being filled or being written
  bool closing_ = false;
  bool ended_ = false;
  Outcome outcome_ = Outcome::Running;
  int error_ = 0;
  int64_t written_ = 0;
  std::thread thread_;
};

}  // namespace ovc::grab
