#pragma once

// One PipeWire stream of a portal session, from connecting to its node to the
// end: negotiates 32-bit frames in shared memory, paces them, fits them into
// the pool and hands them to the output. It notices the cast ending by itself
// (the node removed, PipeWire, the portal or the compositor gone) and tells
// the delegate which, once. The stream's life is the shared one.
//
// Locking: PipeWire's loop lock first, then mutex_, then the life's lock,
// never the other way round; PipeWire's callbacks run with the loop lock held. Which lock guards
// what is written on each member (docs/threads.md has the whole map).

#include <spa/utils/hook.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/frames/changed_rows.h"
#include "platform/frames/frame_pacing.h"
#include "platform/frames/pixel_buffer_pool.h"
#include "platform/frames/stale_buffers.h"
#include "platform/portal/cast_frames.h"
#include "platform/portal/pipewire_loop.h"
#include "platform/portal/portal_session.h"
#include "platform/runtime/error.h"
#include "platform/runtime/lock.h"
#include "platform/runtime/serial_queue.h"
#include "platform/service/stream.h"
#include "platform/service/stream_configuration.h"
#include "platform/stream_life/stream_life.h"

struct pw_core;
struct pw_registry;
struct pw_stream;
struct pw_buffer;
struct spa_pod;
struct spa_source;

namespace ovc::platform::portal {

class CompositorWatch;

class PortalCapture : public stream_life::StreamLife,
                      public std::enable_shared_from_this<PortalCapture> {
 public:
  // The cast of PipeWire node `nodeId` of `session`. The start completes once
  // PipeWire streams the node's frames; a stop ends the PipeWire stream and
  // the portal session.
  PortalCapture(const Stream* sender, std::shared_ptr<PortalSession> session, uint32_t nodeId,
                const StreamConfiguration& configuration, std::shared_ptr<StreamDelegate> delegate,
                std::shared_ptr<SerialQueue> serviceQueue);
  ~PortalCapture() override;

  // PipeWire's events, on its thread.
  void stateChanged(int state, const char* error) REQUIRES(PipeWireLoop::instance())
      EXCLUDES(mutex_);
  void paramChanged(uint32_t id, const spa_pod* param) REQUIRES(PipeWireLoop::instance())
      EXCLUDES(mutex_);
  void process() REQUIRES(PipeWireLoop::instance()) EXCLUDES(mutex_);
  void bufferRemoved(pw_buffer* buffer) REQUIRES(PipeWireLoop::instance());
  void paceTimerFired() REQUIRES(PipeWireLoop::instance()) EXCLUDES(mutex_);
  void firstFrameTimedOut() REQUIRES(PipeWireLoop::instance()) EXCLUDES(mutex_);
  // An event that failed by throwing (out of memory, say) ends the cast.
  void eventFailed(const char* what) noexcept EXCLUDES(mutex_);
  void coreError(uint32_t id, int res, const char* message) EXCLUDES(mutex_);
  void globalRemoved(uint32_t id) EXCLUDES(mutex_);

 private:
  // How telling an end's cause is: when several come at once (a compositor
  // that dies takes its portal backend and the node with it), the report
  // names the most telling one.
  enum class Cause { stream = 1, node = 2, portal = 3, pipewire = 4, compositor = 5 };

  void begin() override EXCLUDES(mutex_);
  void halt() override EXCLUDES(mutex_);
  [[nodiscard]] OptionalError connect() REQUIRES(PipeWireLoop::instance());
  void addTimers() REQUIRES(PipeWireLoop::instance());
  void watchEnds() REQUIRES(PipeWireLoop::instance());
  void teardown() REQUIRES(PipeWireLoop::instance()) EXCLUDES(mutex_);
  // An end of the cast by itself, gathered with others that come at once and
  // told to the life (StreamLife::ended) once.
  void gatherEnd(Cause cause, Error error) EXCLUDES(mutex_);
  void armFirstFrameTimer(unsigned seconds) REQUIRES(PipeWireLoop::instance());
  void dropFirstFrameTimer() REQUIRES(PipeWireLoop::instance());
  void reportEnd() EXCLUDES(mutex_);
  void noteChanges(const pw_buffer& buffer) REQUIRES(PipeWireLoop::instance());
  void skipped(BufferFault fault) REQUIRES(PipeWireLoop::instance());
  bool deliver(pw_buffer* buffer) REQUIRES(PipeWireLoop::instance()) EXCLUDES(mutex_);
  bool fill(const frames::FrameView& source, const frames::FrameView& frame,
            const frames::ChangedRows& stale) REQUIRES(PipeWireLoop::instance());
  void holdOrDeliver(pw_buffer* buffer) REQUIRES(PipeWireLoop::instance()) EXCLUDES(mutex_);

  // Set on the start's thread, dropped by the teardown: under the loop lock.
  std::shared_ptr<PortalSession> session_ GUARDED_BY(PipeWireLoop::instance());
  // Set at construction, never changed: read on any thread.
  const uint32_t nodeId_;

  // PipeWire's side: made by the start, used by PipeWire's events, ended by
  // the teardown, all under the loop lock.
  pw_core* core_ GUARDED_BY(PipeWireLoop::instance()) = nullptr;
  pw_registry* registry_ GUARDED_BY(PipeWireLoop::instance()) = nullptr;
  pw_stream* stream_ GUARDED_BY(PipeWireLoop::instance()) = nullptr;
  spa_hook coreListener_ GUARDED_BY(PipeWireLoop::instance()){};
  spa_hook registryListener_ GUARDED_BY(PipeWireLoop::instance()){};
  spa_hook streamListener_ GUARDED_BY(PipeWireLoop::instance()){};
  spa_source* paceTimer_ GUARDED_BY(PipeWireLoop::instance()) = nullptr;
  // Bounds the start, then the wait for the first frame.
  spa_source* firstFrameTimer_ GUARDED_BY(PipeWireLoop::instance()) = nullptr;
  bool streaming_ GUARDED_BY(PipeWireLoop::instance()) = false;
  bool framed_ GUARDED_BY(PipeWireLoop::instance()) = false;  // a frame went to the host
  // An early frame, delivered when its slot comes.
  pw_buffer* held_ GUARDED_BY(PipeWireLoop::instance()) = nullptr;
  frames::FramePacer pacer_ GUARDED_BY(PipeWireLoop::instance());
  std::shared_ptr<frames::PixelBufferPool> pool_ GUARDED_BY(PipeWireLoop::instance());
  CastFormat format_ GUARDED_BY(PipeWireLoop::instance());
  bool formatKnown_ GUARDED_BY(PipeWireLoop::instance()) = false;
  // For each pool buffer, the source rows it lacks; the damage of one buffer
  // of the producer's.
  frames::StaleBuffers stale_ GUARDED_BY(PipeWireLoop::instance());
  frames::ChangedRows damage_ GUARDED_BY(PipeWireLoop::instance());
  BufferSequence sequence_ GUARDED_BY(PipeWireLoop::instance());
  // Kept, so that frames allocate nothing.
  std::vector<frames::RowRun> runs_ GUARDED_BY(PipeWireLoop::instance());
  unsigned faultsLogged_ GUARDED_BY(PipeWireLoop::instance()) = 0;  // BufferFault bits

  // The cast's end, seen from the host's stop (task threads), PipeWire's
  // events and the GLib thread's watches alike.
  platform::Lock mutex_;
  bool endReported_ GUARDED_BY(mutex_) = false;
  bool endPending_ GUARDED_BY(mutex_) = false;
  Cause endCause_ GUARDED_BY(mutex_) = Cause::stream;
  OptionalError endError_ GUARDED_BY(mutex_);
  // Made on the GLib thread and dropped there (the teardown posts it back).
  std::unique_ptr<CompositorWatch> compositor_ GUARDED_BY(mutex_);
};

}  // namespace ovc::platform::portal
