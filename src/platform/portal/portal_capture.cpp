#include "platform/portal/portal_capture.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/frames/frame_ops.h"
#include "platform/portal/cast_frames.h"
#include "platform/portal/compositor_watch.h"
#include "platform/portal/glib_thread.h"
#include "platform/portal/pipewire_loop.h"
#include "platform/portal/portal_error.h"
#include "platform/runtime/log.h"
#include "platform/runtime/name_escaping.h"

namespace ovc::platform::portal {
namespace {

using frames::Clock;

// A node that never starts streaming does not hold up the start for ever.
constexpr unsigned kStartTimeoutSeconds = 10;
// Nor does one that streams but never sends a frame hold up the capture: by
// then the user has answered, and producers send their first frame at once,
// but for xdg-desktop-portal-wlr, whose later casts of a still screen wait
// for it to change (sway keeps one damage record for all of its casts).
constexpr unsigned kFirstFrameTimeoutSeconds = 5;
// Causes that come at once are gathered this long before the end is reported.
constexpr unsigned kEndGatherMs = 200;

const char* kDmaBufOnly =
    "The screen cast offers its frames only in GPU memory (DMA-BUF), which this library "
    "cannot read yet; it reads BGRx, BGRA, RGBx or RGBA frames in shared memory";

timespec monotonic(Clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Every event's way in: PipeWire runs them on its thread with the loop lock held.
PortalCapture* castOf(void* data) ASSERT_CAPABILITY(PipeWireLoop::instance()) {
  return static_cast<PortalCapture*>(data);
}

// Runs one of PipeWire's events; nothing may unwind through PipeWire's frames,
// so a failure in it (no memory, say) ends the cast instead.
template <class Event>
void guarded(void* data, const Event& event) noexcept {
  try {
    event();
  } catch (const std::exception& e) {
    castOf(data)->eventFailed(e.what());
  } catch (...) {
    castOf(data)->eventFailed("unknown failure");
  }
}

const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
    guarded(data, [&] { castOf(data)->stateChanged(state, error); });
  };
  events.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
    guarded(data, [&] { castOf(data)->paramChanged(id, param); });
  };
  events.process = [](void* data) { guarded(data, [&] { castOf(data)->process(); }); };
  events.remove_buffer = [](void* data, pw_buffer* buffer) {
    guarded(data, [&] { castOf(data)->bufferRemoved(buffer); });
  };
  return events;
}();

const pw_core_events kCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.error = [](void* data, uint32_t id, int, int res, const char* message) {
    guarded(data, [&] { castOf(data)->coreError(id, res, message); });
  };
  return events;
}();

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global_remove = [](void* data, uint32_t id) {
    guarded(data, [&] { castOf(data)->globalRemoved(id); });
  };
  return events;
}();

// The host's rate as a whole number of frames a second, for the producer.
uint32_t framesPerSecond(FrameTime minimumInterval) {
  const auto ns = frames::frameInterval(minimumInterval).count();
  return static_cast<uint32_t>(std::clamp<int64_t>((1'000'000'000 + ns / 2) / ns, 1, 1000));
}

// What the stream accepts: 32-bit frames of any size, no modifiers (so no GPU
// memory). The rate is variable (0/1), at most the host's: producers render
// and send no more often than the maximum rate says.
const spa_pod* formatParam(spa_pod_builder& b, uint32_t fps) {
  spa_rectangle size{1920, 1080}, minSize{1, 1}, maxSize{kMaxCastSide, kMaxCastSide};
  spa_fraction variable{0, 1}, maxRate{fps, 1}, minMaxRate{0, 1};
  spa_pod_frame frame;
  spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(
      &b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
      SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &minSize, &maxSize),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable), SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_CHOICE_RANGE_Fraction(&maxRate, &minMaxRate, &maxRate), 0);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame));
}

const spa_pod* buffersParam(spa_pod_builder& b) {
  spa_pod_frame frame;
  spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
  spa_pod_builder_add(&b, SPA_PARAM_BUFFERS_dataType,
                      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)), 0);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame));
}

// The buffer header (for its corrupted flag) and the rows that changed.
const spa_pod* headerParam(spa_pod_builder& b) {
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
      SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
}

const spa_pod* damageParam(spa_pod_builder& b) {
  constexpr int kRegion = sizeof(spa_meta_region);
  return static_cast<const spa_pod*>(
      spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                 SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
                                 SPA_POD_CHOICE_RANGE_Int(kRegion * 16, kRegion, kRegion * 16)));
}

}  // namespace

PortalCapture::PortalCapture(const Stream* sender, std::shared_ptr<PortalSession> session,
                             uint32_t nodeId, const StreamConfiguration& configuration,
                             std::shared_ptr<StreamDelegate> delegate,
                             std::shared_ptr<SerialQueue> serviceQueue)
    : StreamLife(sender, configuration, std::move(delegate), std::move(serviceQueue),
                 [](std::string message) {
                   return portalError(ErrorCode::invalidUse, std::move(message));
                 }),
      session_(std::move(session)),
      nodeId_(nodeId),
      pacer_(configuration.minimumFrameInterval()) {}

PortalCapture::~PortalCapture() = default;

void PortalCapture::begin() {
  if (!PipeWireLoop::instance()) {
    return ended(portalError(ErrorCode::pipewireFailed, "PipeWire could not be set up"));
  }
  PipeWireLoop::Lock loopLock(*PipeWireLoop::instance());
  // A stop that came first has torn down already, or waits for the loop lock
  // to tear this start down.
  if (stopRequested()) return;
  if (OptionalError error = connect()) {
    teardown();
    ended(std::move(error));
  }
}

OptionalError PortalCapture::connect() {
  PipeWireLoop& pipewire = *PipeWireLoop::instance();
  const int fd = session_->duplicateRemote();
  if (fd < 0) {
    return portalError(ErrorCode::pipewireFailed,
                       "The portal's PipeWire remote cannot be used: " + errnoText(errno));
  }
  core_ = pw_context_connect_fd(pipewire.context(), fd, nullptr, 0);  // owns fd from here
  if (!core_) {
    return portalError(ErrorCode::pipewireFailed,
                       "Cannot connect to PipeWire: " + errnoText(errno));
  }
  pw_core_add_listener(core_, &coreListener_, &kCoreEvents, this);
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  if (registry_) pw_registry_add_listener(registry_, &registryListener_, &kRegistryEvents, this);

  stream_ = pw_stream_new(core_, "OrvantaCapture",
                          pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                            "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!stream_) {
    return portalError(ErrorCode::pipewireFailed,
                       "Cannot make a PipeWire stream: " + errnoText(errno));
  }
  pw_stream_add_listener(stream_, &streamListener_, &kStreamEvents, this);

  addTimers();

  uint8_t storage[1024];
  spa_pod_builder builder;
  spa_pod_builder_init(&builder, storage, sizeof storage);
  const spa_pod* params[] = {
      formatParam(builder, framesPerSecond(configuration().minimumFrameInterval()))};
  const int res = pw_stream_connect(
      stream_, PW_DIRECTION_INPUT, nodeId_,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params,
      1);
  if (res < 0) {
    return portalError(ErrorCode::pipewireFailed, "Cannot connect to the screen cast's node " +
                                                      std::to_string(nodeId_) + ": " +
                                                      errnoText(-res));
  }

  watchEnds();
  return std::nullopt;
}

// The pacing timer, and the one that ends a node that never starts
// streaming or, streaming, never sends a frame.
void PortalCapture::addTimers() {
  pw_loop* loop = pw_thread_loop_get_loop(PipeWireLoop::instance()->loop());
  paceTimer_ = pw_loop_add_timer(
      loop, [](void* data, uint64_t) { guarded(data, [&] { castOf(data)->paceTimerFired(); }); },
      this);
  firstFrameTimer_ = pw_loop_add_timer(
      loop,
      [](void* data, uint64_t) { guarded(data, [&] { castOf(data)->firstFrameTimedOut(); }); },
      this);
  armFirstFrameTimer(kStartTimeoutSeconds);
}

void PortalCapture::armFirstFrameTimer(unsigned seconds) {
  if (!firstFrameTimer_) return;
  timespec timeout{seconds, 0};
  pw_loop_update_timer(pw_thread_loop_get_loop(PipeWireLoop::instance()->loop()), firstFrameTimer_,
                       &timeout, nullptr, false);
}

void PortalCapture::dropFirstFrameTimer() {
  if (!firstFrameTimer_) return;
  pw_loop_destroy_source(pw_thread_loop_get_loop(PipeWireLoop::instance()->loop()),
                         firstFrameTimer_);
  firstFrameTimer_ = nullptr;
}

// The portal and the compositor are watched on the GLib thread.
void PortalCapture::watchEnds() {
  session_->watchEnd([weak = weak_from_this()](Error error) {
    if (auto self = weak.lock()) self->gatherEnd(Cause::portal, std::move(error));
  });
  GlibThread::instance()->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    auto watch = CompositorWatch::make([weak] {
      if (auto self = weak.lock()) {
        self->gatherEnd(Cause::compositor,
                        portalError(ErrorCode::streamEnded, "The Wayland compositor went away"));
      }
    });
    LockGuard lock(self->mutex_);
    if (!self->stopRequested()) self->compositor_ = std::move(watch);
  });
}

void PortalCapture::teardown() {
  pw_loop* loop = pw_thread_loop_get_loop(PipeWireLoop::instance()->loop());
  if (paceTimer_) pw_loop_destroy_source(loop, paceTimer_);
  paceTimer_ = nullptr;
  dropFirstFrameTimer();
  if (stream_) {
    if (held_) pw_stream_queue_buffer(stream_, held_);
    spa_hook_remove(&streamListener_);
    pw_stream_destroy(stream_);
  }
  held_ = nullptr;
  stream_ = nullptr;
  if (registry_) {
    spa_hook_remove(&registryListener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    registry_ = nullptr;
  }
  if (core_) {
    spa_hook_remove(&coreListener_);
    pw_core_disconnect(core_);
    core_ = nullptr;
  }
  pool_.reset();  // frames still with the host keep their memory until released
  std::unique_ptr<CompositorWatch> compositor;
  {
    LockGuard lock(mutex_);
    compositor = std::move(compositor_);
  }
  if (compositor) {
    // Its source belongs to the GLib thread.
    GlibThread::instance()->post([watch = std::shared_ptr<CompositorWatch>(
                                      std::move(compositor))]() mutable { watch.reset(); });
  }
  session_.reset();  // closes the portal session
}

// The life marks the stop before the loop lock is taken here: a frame copy
// in progress is the last, and PipeWire's thread, no longer copying, soon
// lets go of the lock (a slow copy per frame would otherwise hold it almost
// all the time).
void PortalCapture::halt() {
  if (PipeWireLoop::instance()) {
    PipeWireLoop::Lock loopLock(*PipeWireLoop::instance());
    teardown();
  }
  released();
}

void PortalCapture::stateChanged(int state, const char* error) {
  switch (static_cast<pw_stream_state>(state)) {
    case PW_STREAM_STATE_STREAMING:
      if (!markRunning()) return;
      streaming_ = true;
      // Started: from now on the bound is on the first frame.
      if (!framed_) armFirstFrameTimer(kFirstFrameTimeoutSeconds);
      return;
    case PW_STREAM_STATE_ERROR: {
      std::string text = error ? error : "unknown error";
      if (!formatKnown_) {
        return gatherEnd(
            Cause::stream,
            portalError(ErrorCode::unsupportedFrames,
                        "The screen cast's PipeWire stream found no format to agree on (" + text +
                            "). " + kDmaBufOnly));
      }
      return gatherEnd(Cause::stream,
                       portalError(ErrorCode::pipewireFailed,
                                   "PipeWire ended the screen cast's stream: " + text));
    }
    case PW_STREAM_STATE_UNCONNECTED:
      return gatherEnd(Cause::stream,
                       portalError(ErrorCode::streamEnded,
                                   "The screen cast's PipeWire stream was disconnected"));
    default: return;  // connecting, or paused: a producer that stops casting removes its node
  }
}

void PortalCapture::paramChanged(uint32_t id, const spa_pod* param) {
  if (id != SPA_PARAM_Format || !param) return;
  const CastFormat format = parseCastFormat(param);
  switch (format.status) {
    case CastFormat::Status::ok: break;
    case CastFormat::Status::notRawVideo: return;
    case CastFormat::Status::otherPixels:
      return gatherEnd(Cause::stream, portalError(ErrorCode::unsupportedFrames,
                                                  "The screen cast chose video format " +
                                                      std::to_string(format.videoFormat) +
                                                      ", not one of BGRx, BGRA, RGBx or RGBA"));
    case CastFormat::Status::badSize:
      // Its buffers are skipped: none can hold a frame.
      format_ = format;
      return;
  }
  formatKnown_ = true;
  if (format.width != format_.width || format.height != format_.height) {
    // A new size: every buffer is filled afresh from it.
    stale_.reset(format.height);
    damage_.reset(format.height);
  }
  format_ = format;

  if (!pool_) {
    // The frame size is fixed for the stream; a later size of the source is scaled to it.
    // Buffers get their memory when first filled: only those a host keeps busy exist.
    pool_ = frames::PixelBufferPool::forStream(configuration(), format.width, format.height);
    stale_.assign(pool_->size(), format.height);
  }

  uint8_t storage[512];
  spa_pod_builder builder;
  spa_pod_builder_init(&builder, storage, sizeof storage);
  const spa_pod* params[] = {buffersParam(builder), headerParam(builder), damageParam(builder)};
  pw_stream_update_params(stream_, params, 3);
}

void PortalCapture::process() {
  pw_buffer* buffer = nullptr;
  // Only the newest frame matters; older ones go straight back.
  while (pw_buffer* next = pw_stream_dequeue_buffer(stream_)) {
    if (buffer) pw_stream_queue_buffer(stream_, buffer);
    buffer = next;
    noteChanges(*buffer);
  }
  if (!buffer) return;
  if (!stale_.undelivered()) {
    // Nothing changed since the last frame: not a new one.
    pw_stream_queue_buffer(stream_, buffer);
    return;
  }
  holdOrDeliver(buffer);
}

// Every buffer the producer sends says what changed since its last one, also
// those that are never delivered: each pool buffer gathers the rows it lacks.
void PortalCapture::noteChanges(const pw_buffer& buffer) {
  if (!buffer.buffer || stale_.empty()) return;
  damage_.clear();
  // Damage counts only from a buffer that follows the last one: after a gap
  // (or from a producer that does not number its buffers) anything may differ.
  const bool follows = sequence_.follows(*buffer.buffer);
  if (!follows || !markDamage(*buffer.buffer, format_.width, format_.height, damage_))
    damage_.markAll();
  stale_.mark(damage_);
}

void PortalCapture::skipped(BufferFault fault) {
  const unsigned bit = 1u << static_cast<unsigned>(fault);
  if (faultsLogged_ & bit) return;  // once a stream for each kind
  faultsLogged_ |= bit;
  logLine("[OrvantaCapture] Screen cast frame skipped: ", describe(fault));
}

void PortalCapture::holdOrDeliver(pw_buffer* buffer) {
  const auto now = Clock::now();
  if (pacer_.admit(now)) {
    if (held_) pw_stream_queue_buffer(stream_, held_);
    held_ = nullptr;
    deliver(buffer);
    pw_stream_queue_buffer(stream_, buffer);
    return;
  }
  // Too early: kept for its slot, so that the last change before a still
  // screen is not lost.
  if (held_) pw_stream_queue_buffer(stream_, held_);
  held_ = buffer;
  timespec due = monotonic(pacer_.nextSlot());
  pw_loop_update_timer(pw_thread_loop_get_loop(PipeWireLoop::instance()->loop()), paceTimer_, &due,
                       nullptr, true);
}

// PipeWire takes its buffers back when the format changes or the connection
// goes; a frame held for its slot must not outlive its buffer's memory.
void PortalCapture::bufferRemoved(pw_buffer* buffer) {
  if (buffer == held_) held_ = nullptr;
}

void PortalCapture::paceTimerFired() {
  pw_buffer* buffer = held_;
  held_ = nullptr;
  if (buffer) holdOrDeliver(buffer);
}

bool PortalCapture::deliver(pw_buffer* buffer) {
  if (!buffer->buffer || !pool_) return false;
  const BufferFrame source = frameOf(*buffer->buffer, format_);
  if (source.fault == BufferFault::dmaBuf) {
    gatherEnd(Cause::stream, portalError(ErrorCode::unsupportedFrames, kDmaBufOnly));
    return false;
  }
  if (source.fault != BufferFault::none) {
    skipped(source.fault);
    return false;
  }
  {
    LockGuard lock(mutex_);
    if (endPending_) return false;
  }
  const stream_life::OutputSlot slot = output();
  if (!slot.output) return false;
  Expected<frames::PixelBufferPool::Lease> lease = pool_->lease(
      [](size_t bytes) -> Expected<std::unique_ptr<frames::FrameMemory>> {
        if (auto block = frames::HeapFrameMemory::make(bytes)) return {std::move(block)};
        return portalError(ErrorCode::pipewireFailed,
                           "No memory for a frame of " + std::to_string(bytes) + " bytes");
      });
  if (!lease) {
    gatherEnd(Cause::stream, std::move(lease.error()));
    return false;
  }
  if (!*lease) return false;  // every buffer is still with the host: this frame is dropped
  frames::PixelBufferPool::Buffer& target = lease->buffer();
  frames::ChangedRows& stale = stale_.of(pool_->indexOf(target));
  if (!fill(source.view, frames::PixelBufferPool::frame(target), stale)) return false;
  stale.clear();
  stale_.delivered();
  lease->deliver(slot.output, *slot.queue, sender());
  if (!framed_) {
    framed_ = true;
    dropFirstFrameTimer();
  }
  return true;
}

// Brings `frame` up to `source` where `stale` says it differs.
bool PortalCapture::fill(const frames::FrameView& source, const frames::FrameView& frame,
                         const frames::ChangedRows& stale) {
  const bool sameSize = frame.width == source.width && frame.height == source.height;
  if (sameSize && !format_.rgb) {
    // The common case: the changed rows in one pass each.
    stale.runs(0, runs_);
    for (const frames::RowRun& run : runs_) {
      frames::copyOpaque({source.data + static_cast<ptrdiff_t>(run.first) * source.stride,
                          source.width, run.count, source.stride},
                         {frame.data + static_cast<ptrdiff_t>(run.first) * frame.stride,
                          frame.width, run.count, frame.stride});
    }
    return true;
  }
  // Swapped channels are made again whole: a swap is not idempotent.
  if (sameSize) {
    frames::swapRedBlue(source, frame);
  } else if (!frames::scaleFrame(source, frame,
                                 stale.all() || format_.rgb ? nullptr : stale.marks())) {
    return false;
  } else if (format_.rgb) {
    frames::swapRedBlue(frame, frame);
  }
  frames::forceOpaque(frame);
  return true;
}

// Before the stream streams, the start fails; after it, the capture ends as
// one that the service stopped: either way the host hears of it.
void PortalCapture::firstFrameTimedOut() {
  if (!framed_ && streaming_) {
    return gatherEnd(Cause::stream, portalError(ErrorCode::pipewireFailed,
                                                "The screen cast sent no frame within " +
                                                    std::to_string(kFirstFrameTimeoutSeconds) +
                                                    " s of starting to stream"));
  }
  gatherEnd(Cause::stream, portalError(ErrorCode::pipewireFailed,
                                       "The screen cast's PipeWire stream did not start within " +
                                           std::to_string(kStartTimeoutSeconds) + " s"));
}

void PortalCapture::eventFailed(const char* what) noexcept {
  try {
    gatherEnd(Cause::stream, portalError(ErrorCode::pipewireFailed, textOrOutOfMemory([&] {
                                           return std::string("The screen cast failed: ") + what;
                                         })));
  } catch (...) {
    // Not even the end can be told; the first-frame bound or the host's stop ends it.
  }
}

void PortalCapture::coreError(uint32_t id, int res, const char* message) {
  if (id != PW_ID_CORE) return;  // errors of single objects show in the stream's state
  const std::string text = escapeName(message ? message : errnoText(-res));
  if (res == -EPIPE) {
    return gatherEnd(Cause::pipewire, portalError(ErrorCode::streamEnded, "PipeWire went away"));
  }
  gatherEnd(Cause::pipewire, portalError(ErrorCode::pipewireFailed, "PipeWire failed: " + text));
}

void PortalCapture::globalRemoved(uint32_t id) {
  if (id != nodeId_) return;
  gatherEnd(Cause::node, portalError(ErrorCode::streamEnded,
                                     "The screen cast's PipeWire node " + std::to_string(id) +
                                         " was removed: the portal's backend stopped casting"));
}

void PortalCapture::gatherEnd(Cause cause, Error error) {
  {
    LockGuard lock(mutex_);
    if (endReported_ || stopRequested()) return;
    if (endError_ && cause <= endCause_) return;
    endCause_ = cause;
    endError_ = std::move(error);
    if (endPending_) return;
    endPending_ = true;
  }
  GlibThread::instance()->postDelayed(kEndGatherMs, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->reportEnd();
  });
}

void PortalCapture::reportEnd() {
  Error error;
  {
    LockGuard lock(mutex_);
    if (endReported_ || !endError_ || stopRequested()) return;
    endReported_ = true;
    error = *endError_;
  }
  ended(std::move(error));
}

}  // namespace ovc::platform::portal
