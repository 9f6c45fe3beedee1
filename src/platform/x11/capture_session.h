#pragma once

// One stream's capture: it holds one of the service's capture threads and a
// share of the process's connection to its server from set-up to its end,
// sleeps until the server reports a change (or a stop comes), grabs the
// monitor into a pool of buffers at most at the stream's rate and hands each
// frame to the stream's output. The session outlives its stream object while
// the capture winds down, so dropping a stream never waits for X.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/frame_time.h"
#include "platform/lock.h"
#include "platform/serial_queue.h"
#include "platform/stream.h"

namespace ovc::platform::x11 {

struct CaptureSettings {
  std::string server;        // the display name to connect to
  uint32_t displayID = 0;    // the monitor, looked up by the atom of its name
  std::string displayName;   // for messages
  uint32_t pixelFormat = 0;  // must be BGRA: frames are what the server writes
  int64_t width = 0;         // frame size; 0: the monitor's
  int64_t height = 0;
  FrameTime minimumFrameInterval{};
  int64_t queueDepth = 3;
  bool showsCursor = true;
};

class CaptureSession : public std::enable_shared_from_this<CaptureSession> {
 public:
  // `sender` identifies the stream to its output and delegate; `serviceQueue`
  // answers the handlers that must not run on their caller's thread.
  CaptureSession(CaptureSettings settings, std::shared_ptr<StreamDelegate> delegate,
                 const Stream* sender, std::shared_ptr<SerialQueue> serviceQueue);

  // Before start only: the capture thread takes its output once. The error
  // says why the output was refused.
  OptionalError addOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                          std::shared_ptr<SerialQueue> queue) EXCLUDES(lock_);

  // Completes once grabbing is set up, or with what prevented it. A stream
  // starts once: a second start fails.
  void start(CompletionHandler handler) EXCLUDES(lock_);

  // Completes after the capture has ended and the stream's X resources are
  // released. Stopping a stream that has ended by itself succeeds; stopping
  // one that was never started fails.
  void stop(CompletionHandler handler) EXCLUDES(lock_);

  // The stream object is gone: stop without telling anyone. A capture that
  // has not begun its set-up yet never does.
  void abandon() EXCLUDES(lock_);

 private:
  enum class Phase { idle, running, finished };
  class Capture;

  // The rest runs on the capture thread (an ovc-capture thread), except
  // finish() when no thread could be had, and answer().
  void run() noexcept EXCLUDES(lock_);
  void finish(OptionalError endError, bool started) noexcept EXCLUDES(lock_);
  void answer(CompletionHandler handler, OptionalError error);
  void wakeCapture() const REQUIRES(lock_);

  bool stopRequested() EXCLUDES(lock_);
  // Sleeps until `connectionFd` can be read, `wakeFd` is written (a stop,
  // events another user of the connection read) or `deadline`
  // (time_point::max(): none) has come.
  static void sleep(int connectionFd, int wakeFd, std::chrono::steady_clock::time_point deadline);
  void outputs(std::shared_ptr<StreamOutput>& output, std::shared_ptr<SerialQueue>& queue)
      EXCLUDES(lock_);

  const CaptureSettings settings_;
  const std::shared_ptr<StreamDelegate> delegate_;
  const Stream* const sender_;
  const std::shared_ptr<SerialQueue> serviceQueue_;

  mutable Lock lock_;
  // An eventfd while the capture runs (-1 before and after): a stop writes
  // it. The capture thread opens and closes it and keeps its own copy.
  int wakeFd_ GUARDED_BY(lock_) = -1;
  Phase phase_ GUARDED_BY(lock_) = Phase::idle;
  bool stopRequested_ GUARDED_BY(lock_) = false;
  bool abandoned_ GUARDED_BY(lock_) = false;
  CompletionHandler startHandler_ GUARDED_BY(lock_);
  std::vector<CompletionHandler> stopHandlers_ GUARDED_BY(lock_);
  // Set before the start; the capture thread takes a copy once.
  std::shared_ptr<StreamOutput> output_ GUARDED_BY(lock_);
  std::shared_ptr<SerialQueue> outputQueue_ GUARDED_BY(lock_);
};

}  // namespace ovc::platform::x11
