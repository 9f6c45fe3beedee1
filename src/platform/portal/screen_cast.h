#pragma once

// One PipeWire stream of a portal session, from connecting to its node to the
// end: negotiates 32-bit frames in shared memory, paces them, fits them into
// the pool and hands them to the output. It notices the cast ending by itself
// (the node removed, PipeWire, the portal or the compositor gone) and tells
// the delegate which, once.
//
// Locking: PipeWire's loop lock first, then mutex_; PipeWire's callbacks run
// with the loop lock held.

#include <spa/utils/hook.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/error.h"
#include "platform/frames/changed_rows.h"
#include "platform/frames/frame_pacing.h"
#include "platform/frames/pixel_buffer_pool.h"
#include "platform/portal/cast_frames.h"
#include "platform/portal/portal_session.h"
#include "platform/serial_queue.h"
#include "platform/stream.h"

struct pw_core;
struct pw_registry;
struct pw_stream;
struct pw_buffer;
struct spa_pod;
struct spa_source;

namespace ovc::platform::portal {

class CompositorWatch;

struct CastSettings {
  uint32_t nodeId = 0;
  int64_t width = 0;  // frame size; 0: the stream's own
  int64_t height = 0;
  uint32_t pixelFormat = 0;
  FrameTime minimumFrameInterval{};
  int64_t queueDepth = 3;
};

class ScreenCast : public std::enable_shared_from_this<ScreenCast> {
 public:
  ScreenCast(std::shared_ptr<PortalSession> session, CastSettings settings,
             std::shared_ptr<StreamDelegate> delegate, const Stream* sender,
             std::shared_ptr<SerialQueue> serviceQueue);
  ~ScreenCast();

  bool addOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                 std::shared_ptr<SerialQueue> queue, OptionalError& error);
  // Completes once PipeWire streams the node's frames, or with why not.
  void start(CompletionHandler handler);
  // Ends the PipeWire stream and the portal session; succeeds also after the
  // cast ended by itself, fails before a start.
  void stop(CompletionHandler handler);
  // The stream object is gone: end without telling anyone.
  void abandon();

  // PipeWire's events, on its thread.
  void stateChanged(int state, const char* error);
  void paramChanged(uint32_t id, const spa_pod* param);
  void process();
  void bufferRemoved(pw_buffer* buffer);
  void paceTimerFired();
  void startTimedOut();
  void coreError(uint32_t id, int res, const char* message);
  void globalRemoved(uint32_t id);

 private:
  enum class Phase { idle, starting, running, finished };
  // How telling an end's cause is: when several come at once (a compositor
  // that dies takes its portal backend and the node with it), the report
  // names the most telling one.
  enum class Cause { stream = 1, node = 2, portal = 3, pipewire = 4, compositor = 5 };

  OptionalError connect();
  void addTimers();
  void watchEnds();
  CompletionHandler markStopped();
  void teardown();  // loop lock held
  void ended(Cause cause, Error error);
  void reportEnd();
  void answer(CompletionHandler handler, OptionalError error);
  void noteChanges(const pw_buffer& buffer);
  void skipped(BufferFault fault);
  bool deliver(pw_buffer* buffer, frames::Clock::time_point now);
  bool fill(const frames::FrameView& source, const frames::FrameView& frame,
            const frames::ChangedRows& stale);
  void holdOrDeliver(pw_buffer* buffer);

  std::shared_ptr<PortalSession> session_;
  const CastSettings settings_;
  const std::shared_ptr<StreamDelegate> delegate_;
  const Stream* const sender_;
  const std::shared_ptr<SerialQueue> serviceQueue_;

  // PipeWire's side, under the loop lock.
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook coreListener_{};
  spa_hook registryListener_{};
  spa_hook streamListener_{};
  spa_source* paceTimer_ = nullptr;
  spa_source* startTimer_ = nullptr;
  pw_buffer* held_ = nullptr;  // an early frame, delivered when its slot comes
  frames::FramePacer pacer_;
  std::shared_ptr<frames::PixelBufferPool> pool_;
  CastFormat format_;
  bool formatKnown_ = false;
  // For each pool buffer, the source rows it lacks; the damage of one buffer
  // of the producer's; whether the host has yet to see a change.
  std::vector<frames::ChangedRows> stale_;
  frames::ChangedRows damage_;
  BufferSequence sequence_;
  bool undelivered_ = true;
  std::vector<frames::RowRun> runs_;  // kept, so that frames allocate nothing
  unsigned faultsLogged_ = 0;         // BufferFault bits

  std::mutex mutex_;
  Phase phase_ = Phase::idle;
  bool stopped_ = false;  // by a stop or the stream object's end
  CompletionHandler startHandler_;
  // Set under mutex_ before the start; read without it from then on.
  std::shared_ptr<StreamOutput> output_;
  std::shared_ptr<SerialQueue> outputQueue_;
  bool endReported_ = false;
  bool endPending_ = false;
  Cause endCause_ = Cause::stream;
  OptionalError endError_;
  std::unique_ptr<CompositorWatch> compositor_;  // made and dropped on the GLib thread
};

}  // namespace ovc::platform::portal
