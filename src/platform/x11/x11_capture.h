#pragma once

// One stream's capture: it holds one of the service's capture threads and a
// share of the process's connection to its server from set-up to its end,
// sleeps until the server reports a change (or a stop comes), grabs the
// monitor into a pool of buffers at most at the stream's rate and hands each
// frame to the stream's output. The capture outlives its stream object while
// the capture winds down, so dropping a stream never waits for X.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/runtime/error.h"
#include "platform/runtime/lock.h"
#include "platform/runtime/serial_queue.h"
#include "platform/service/content.h"
#include "platform/service/stream.h"
#include "platform/service/stream_configuration.h"
#include "platform/stream_life/stream_life.h"

namespace ovc::platform::x11 {

// What a capture needs besides its configuration: which monitor of which server.
struct CaptureSettings {
  // As `Display::server`: the X display name (DISPLAY's form) of the server.
  std::string server;
  uint32_t displayID = 0;   // the monitor, looked up by the atom of its name
  std::string monitorName;  // for messages
};

// The stream's life is the shared one; the X11 side supplies the capture
// thread that gets the pixels and learns when the monitor or server is gone.
class X11Capture : public stream_life::StreamLife, public std::enable_shared_from_this<X11Capture> {
 public:
  // `sender` identifies the stream to its output and delegate; `serviceQueue`
  // answers the handlers and tells the delegate. Stopping a stream that has
  // ended by itself succeeds once its X resources are released.
  X11Capture(const Stream* sender, const Display& display, const StreamConfiguration& configuration,
             std::shared_ptr<StreamDelegate> delegate, std::shared_ptr<SerialQueue> serviceQueue);

 private:
  class Run;

  // Takes a capture thread; a capture that has not begun its set-up when a
  // stop comes never does.
  void begin() override EXCLUDES(lock_);
  void halt() override EXCLUDES(lock_);

  // The rest runs on the capture thread (an ovc-capture thread).
  void run() noexcept EXCLUDES(lock_);
  void wakeCapture() const REQUIRES(lock_);

  // Sleeps until `connectionFd` can be read, `wakeFd` is written (a stop,
  // events another user of the connection read) or `deadline`
  // (time_point::max(): none) has come.
  static void sleep(int connectionFd, int wakeFd, std::chrono::steady_clock::time_point deadline);

  const CaptureSettings settings_;

  mutable Lock lock_;
  // An eventfd while the capture runs (-1 before and after): a stop writes
  // it. The capture thread opens and closes it and keeps its own copy.
  int wakeFd_ GUARDED_BY(lock_) = -1;
};

}  // namespace ovc::platform::x11
