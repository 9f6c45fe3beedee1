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
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/frame_time.h"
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

  // Before start only: the capture thread takes its output once.
  bool addOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                 std::shared_ptr<SerialQueue> queue, OptionalError& error);

  // Completes once grabbing is set up, or with what prevented it. A stream
  // starts once: a second start fails.
  void start(CompletionHandler handler);

  // Completes after the capture has ended and the stream's X resources are
  // released. Stopping a stream that has ended by itself succeeds; stopping
  // one that was never started fails.
  void stop(CompletionHandler handler);

  // The stream object is gone: stop without telling anyone. A capture that
  // has not begun its set-up yet never does.
  void abandon();

 private:
  enum class Phase { idle, running, finished };
  class Capture;

  void run() noexcept;
  void finish(OptionalError endError, bool started) noexcept;
  void answer(CompletionHandler handler, OptionalError error);
  void wakeCapture() const;  // under mutex_

  // Capture-thread side, under mutex_.
  bool stopRequested();
  // Sleeps until `connectionFd` can be read, the wake-up descriptor is
  // written (a stop, events another user of the connection read) or
  // `deadline` (time_point::max(): none) has come.
  void sleep(int connectionFd, std::chrono::steady_clock::time_point deadline);
  void outputs(std::shared_ptr<StreamOutput>& output, std::shared_ptr<SerialQueue>& queue);

  const CaptureSettings settings_;
  const std::shared_ptr<StreamDelegate> delegate_;
  const Stream* const sender_;
  const std::shared_ptr<SerialQueue> serviceQueue_;

  std::mutex mutex_;
  // An eventfd while the capture runs (-1 before and after): a stop writes
  // it. Opened and closed by the capture thread, written under mutex_.
  int wakeFd_ = -1;
  Phase phase_ = Phase::idle;
  bool stopRequested_ = false;
  bool abandoned_ = false;
  CompletionHandler startHandler_;
  std::vector<CompletionHandler> stopHandlers_;
  std::shared_ptr<StreamOutput> output_;
  std::shared_ptr<SerialQueue> outputQueue_;
};

}  // namespace ovc::platform::x11
