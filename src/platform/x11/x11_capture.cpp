#include "platform/x11/x11_capture.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/randr.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/frames/changed_rows.h"
#include "platform/frames/frame_ops.h"
#include "platform/frames/frame_pacing.h"
#include "platform/frames/pixel_buffer_pool.h"
#include "platform/frames/stale_buffers.h"
#include "platform/runtime/name_escaping.h"
#include "platform/x11/capture_threads.h"
#include "platform/x11/cursor_overlay.h"
#include "platform/x11/damage_tracker.h"
#include "platform/x11/frame_grabber.h"
#include "platform/x11/monitor_list.h"
#include "platform/x11/opaque_copy.h"
#include "platform/x11/pixel_format.h"
#include "platform/x11/x11_connection.h"

namespace ovc::platform::x11 {
namespace {

using frames::ChangedRows;
using frames::Clock;
using frames::forceOpaque;
using frames::frameInterval;
using frames::FrameView;
using frames::PixelBufferPool;
using frames::placeBlock;
using frames::RowRun;
// Events say when the monitors may have changed; while frames flow, the
// monitor is also looked up this often, on their wake-ups. A still screen
// wakes for events only.
constexpr auto kMonitorCheckPeriod = std::chrono::milliseconds(250);
// A look that finds nothing for this monitor (a change on another one) keeps
// the slot free; the next look waits this long at least.
constexpr auto kEmptyLookGap = std::chrono::milliseconds(4);
// A monitor that lies outside the screen for this long is not a passing resize.
constexpr auto kMismatchGrace = std::chrono::seconds(2);
// Changed rows this close together are grabbed in one request.
constexpr int kJoinedGap = 8;

}  // namespace

// What the capture thread holds while it runs; only that thread touches it.
// Members are released in reverse order, the share of the X connection last.
class X11Capture::Run {
 public:
  Run(X11Capture& capture, int wakeFd)
      : capture_(capture),
        settings_(capture.settings_),
        configuration_(capture.configuration()),
        wakeFd_(wakeFd),
        monitorName_(escapeName(settings_.monitorName)) {}

  ~Run() {
    if (x_.shared) x_.shared->removeWaiter(wakeFd_);
    damage_.reset();
    opaque_.reset();  // its pixmaps hold the segments in the server
    if (grabber_) {
      grabber_->release(std::move(staging_));
      grabber_->release(std::move(raw_));
      // The connection may stay open for other users: the server lets go of
      // the segments now. Buffers still with the host keep their memory.
      // The pool holds only what this grabber allocated.
      if (pool_) {
        pool_->forEachMemory([this](frames::FrameMemory& memory) {
          grabber_->detach(static_cast<const ImageMemory&>(memory));
        });
      }
    }
    if (connection()) xcb_flush(connection());
    pool_.reset();
    cursor_.reset();
    grabber_.reset();
    monitors_.reset();
    // The teardown's replies may have taken in events of the connection's
    // other users, who sleep on its descriptor and would not see them: a
    // damage notice missed so is never sent again, and their capture would
    // stand still. Hand them on.
    if (x_.shared) x_.shared->eventsReceived({});
  }

  [[nodiscard]] OptionalError setUp();
  // Until a stop (no error) or a fault (its error).
  [[nodiscard]] OptionalError loop();

 private:
  xcb_connection_t* connection() const { return x_.connection; }
  bool nativeSize() const { return monitor_.width == width_ && monitor_.height == height_; }
  Error displayGone(bool whileCapturing) const;
  bool drainEvents();
  [[nodiscard]] OptionalError refreshMonitor();
  void findVisiblePart(const Monitor& screen);
  [[nodiscard]] OptionalError allocateStaging();
  [[nodiscard]] OptionalError allocateRaw();
  bool frameWanted();  // something may have changed, or must be looked at each frame
  void lookForChanges();
  void markDamaged();  // the rows of damaged_ on this monitor
  void noteCursorMove();
  bool clippedGrab();
  void markChanged(int firstRow, int rows);
  void markAllChanged();
  void markAllToConvert();
  ScreenArea cursorOnMonitor() const;  // empty when none is drawn into this monitor's frames
  void markCursor(ChangedRows& rows) const;
  GrabResult grabClipped(ChangedRows& stale, ImageMemory& target);
  GrabResult grabTarget(bool clipped, ChangedRows& stale, ImageMemory& target);
  GrabResult grabRows(ChangedRows& rows, ImageMemory& into);
  GrabResult grabRuns(ImageMemory& into, bool partial);
  GrabResult grabPicture(ChangedRows& pictureStale, ImageMemory& picture);
  void convertRows(ChangedRows& pictureStale, ImageMemory& picture);
  GrabResult grabFrame();
  [[nodiscard]] OptionalError grabWhenDue(Clock::time_point now);
  void sleepUntilDue();  // until the next slot, an event or a stop

  // The pace: the earliest time of the next look, on a grid of absolute
  // slots, so that the rate does not drift with the time a frame takes.
  std::chrono::nanoseconds interval_{};
  Clock::time_point slot_;
  bool recheck_ = false;   // the monitor is to be looked up before the next grab
  bool retrying_ = false;  // the last grab failed for a moment: again at the next slot
  // While grabs fail with a geometry mismatch: since when (time_point{} = not failing).
  Clock::time_point mismatchSince_{};
  uint64_t framesDelivered_ = 0;

  X11Capture& capture_;  // the capture this run is for
  const CaptureSettings& settings_;
  const StreamConfiguration& configuration_;
  const int wakeFd_;               // the capture's, open for as long as this lives
  const std::string monitorName_;  // the server's name for it, fit for messages
  Connection x_;
  std::optional<MonitorList> monitors_;
  ScreenPixels pixels_;  // how the server stores them, and how they become BGRA
  std::optional<ColormapReader> colormap_;
  Clock::time_point colormapDue_{};  // its next look, while the screen is still
  std::optional<FrameGrabber> grabber_;
  std::optional<OpaqueCopy> opaque_;
  std::optional<CursorOverlay> cursor_;
  std::optional<DamageTracker> damage_;
  uint8_t randrEventBase_ = 0;
  uint64_t screenEventsSeen_ = 0;
  Monitor monitor_;
  ScreenArea visible_;  // the part of the monitor on the screen; only that is grabbed
  int width_ = 0;
  int height_ = 0;
  std::shared_ptr<PixelBufferPool> pool_;
  // Fixed once the stream has started: taken once, not per frame.
  std::shared_ptr<StreamOutput> output_;
  std::shared_ptr<SerialQueue> queue_;
  std::unique_ptr<ImageMemory> staging_;  // the monitor at its own size, when frames are scaled
  // The monitor's pixels as the server stores them, when they are not BGRA:
  // grabbed here and converted into the frame (or staging_).
  std::unique_ptr<ImageMemory> raw_;

  // What differs from the screen, in rows of the monitor. At native size each
  // pool buffer keeps its own set; scaled, the staging copy has one, and each
  // buffer keeps the staging rows that changed since it was last scaled into.
  // A buffer's own cursor counts as a difference: it is grabbed over again.
  // With raw_, raw_ is what differs from the screen, and the BGRA picture
  // (buffer or staging) keeps the rows that differ from raw_: converted again.
  // Any change, also one that only staging_ or raw_ has yet, counts as one
  // that no frame has shown.
  frames::StaleBuffers stale_;
  ChangedRows stagingStale_;
  ChangedRows rawStale_;
  ChangedRows grabbed_;     // the rows of this frame's grab
  ScreenArea cursorDrawn_;  // where the last frame's cursor went, and which image
  uint64_t cursorImageDrawn_ = 0;
  std::vector<RowRun> runs_;  // kept, so that frames allocate nothing
  std::vector<xcb_rectangle_t> damaged_;
  std::vector<xcb_rectangle_t> staleRects_;
};

Error X11Capture::Run::displayGone(bool whileCapturing) const {
  return x11Error(
      ErrorCode::displayGone,
      "The display \"" + monitorName_ + "\" (id " + std::to_string(settings_.displayID) + ") " +
          (whileCapturing ? "was removed while it was being captured" : "is not there any more"));
}

OptionalError X11Capture::Run::setUp() {
  const stream_life::OutputSlot slot = capture_.output();
  output_ = slot.output;
  queue_ = slot.queue;
  Expected<Connection> connected = connectTo(settings_.server);
  if (!connected) return std::move(connected.error());
  x_ = std::move(*connected);
  x_.shared->addWaiter(wakeFd_);
  Expected<ScreenPixels> pixels = probePixelFormat(connection(), x_.screen);
  if (!pixels) return std::move(pixels.error());
  pixels_ = std::move(*pixels);

  // Each probe below reads a missing reply as a missing extension: a connection
  // that broke meanwhile has to be told apart here.
  monitors_.emplace(connection(), x_.screen);
  if (xcb_connection_has_error(connection())) return connectionLost(connection());
  Monitor screen;
  const Expected<std::optional<Monitor>> monitor = monitors_->find(settings_.displayID, &screen);
  if (!monitor) return monitor.error();
  if (!*monitor) return displayGone(false);
  monitor_ = **monitor;
  findVisiblePart(screen);
  pool_ = PixelBufferPool::forStream(configuration_, monitor_.width, monitor_.height);
  width_ = pool_->width();
  height_ = pool_->height();

  grabber_.emplace(connection(), x_.screen->root, pixels_.bitsPerPixel, pixels_.scanlinePad);
  if (xcb_connection_has_error(connection())) return connectionLost(connection());
  opaque_.emplace(connection(), x_.screen, *grabber_);
  if (OptionalError staging = allocateStaging()) return staging;
  if (OptionalError raw = allocateRaw()) return raw;
  if (pixels_.conversion.usesColormap()) {
    colormap_.emplace(connection(), x_.screen, pixels_);
    colormap_->request();
    colormap_->collect(pixels_.conversion);
    if (xcb_connection_has_error(connection())) return connectionLost(connection());
  }

  stale_.assign(pool_->size(), monitor_.height);
  stagingStale_.reset(monitor_.height);
  rawStale_.reset(monitor_.height);
  if (configuration_.showsCursor()) cursor_.emplace(x_);
  damage_.emplace(x_);
  if (xcb_connection_has_error(connection())) return connectionLost(connection());
  // A monitor set or deleted by hand sends no RandR event, only a
  // ConfigureNotify of the root window (as a resize of the screen does too).
  // Nothing else on the connection selects core events on the root, and the
  // selection stays for the connection's other users.
  const uint32_t rootEvents = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(connection(), x_.screen->root, XCB_CW_EVENT_MASK, &rootEvents);
  if (monitors_->hasRandrMonitors()) {
    // Null once the connection is in error, even for an extension seen before.
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection(), &xcb_randr_id);
    if (!randr) return connectionLost(connection());
    randrEventBase_ = randr->first_event;
    xcb_randr_select_input(connection(), x_.screen->root,
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
  }
  xcb_flush(connection());
  if (xcb_connection_has_error(connection())) return connectionLost(connection());
  return std::nullopt;
}

OptionalError X11Capture::Run::allocateStaging() {
  if (nativeSize()) return std::nullopt;  // the server writes straight into the frame
  Expected<std::unique_ptr<ImageMemory>> staging = grabber_->allocate(
      static_cast<size_t>(monitor_.width) * monitor_.height * 4);
  if (!staging) return std::move(staging.error());
  staging_ = std::move(*staging);
  return std::nullopt;
}

OptionalError X11Capture::Run::allocateRaw() {
  if (pixels_.conversion.inPlace()) return std::nullopt;  // BGRA already: grabbed into the picture
  Expected<std::unique_ptr<ImageMemory>> raw = grabber_->allocate(
      grabber_->rowBytes(monitor_.width) * static_cast<size_t>(monitor_.height));
  if (!raw) return std::move(raw.error());
  raw_ = std::move(*raw);
  return std::nullopt;
}

// True when an event says that screens or monitors may have changed since this
// stream last looked. The connection's other users see the same events.
// Errors of requests without replies (a detach during shutdown) need no answer.
bool X11Capture::Run::drainEvents() {
  const uint64_t seen =
      randrEventBase_ ? x_.shared->eventsReceived(
                            {XCB_CONFIGURE_NOTIFY,
                             static_cast<uint8_t>(randrEventBase_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY),
                             static_cast<uint8_t>(randrEventBase_ + XCB_RANDR_NOTIFY)})
                      : x_.shared->eventsReceived({XCB_CONFIGURE_NOTIFY});
  return std::exchange(screenEventsSeen_, seen) != seen;
}

OptionalError X11Capture::Run::refreshMonitor() {
  Monitor screen;  // asked with the monitor, in one round trip
  const Expected<std::optional<Monitor>> found = monitors_->find(settings_.displayID, &screen);
  if (!found) return found.error();
  const std::optional<Monitor>& now = *found;
  if (!now) return displayGone(true);
  const bool resized = now->width != monitor_.width || now->height != monitor_.height;
  const bool moved = !sameGeometry(*now, monitor_);
  const ScreenArea visibleBefore = visible_;
  monitor_ = *now;
  findVisiblePart(screen);
  if (moved || visible_ != visibleBefore) markAllChanged();
  if (!resized) return std::nullopt;
  // The frames keep their size; they are scaled from the new geometry.
  if (staging_) opaque_->forget(*staging_);
  grabber_->release(std::move(staging_));
  grabber_->release(std::move(raw_));
  if (OptionalError staging = allocateStaging()) return staging;
  return allocateRaw();
}

// RandR lets a monitor reach past the screen's edges, where the server has no
// pixels to read: the frame shows the part on the screen, black around it.
void X11Capture::Run::findVisiblePart(const Monitor& screen) {
  visible_ = monitor_.isRootWindow ? areaOf(monitor_)
                                   : intersection(areaOf(monitor_), areaOf(screen));
}

void X11Capture::Run::markChanged(int firstRow, int rows) {
  if (raw_) {
    rawStale_.mark(firstRow, rows);
  } else if (nativeSize()) {
    stale_.mark(firstRow, rows);
  } else {
    stagingStale_.mark(firstRow, rows);
  }
  stale_.noteChange();
}

void X11Capture::Run::markAllChanged() {
  stale_.reset(monitor_.height);
  stagingStale_.reset(monitor_.height);
  rawStale_.reset(monitor_.height);
}

// The colours changed, the pixel values did not: every row is converted again.
void X11Capture::Run::markAllToConvert() {
  if (nativeSize()) {
    stale_.markAll();
  } else {
    stagingStale_.markAll();
    stale_.noteChange();
  }
}

ScreenArea X11Capture::Run::cursorOnMonitor() const {
  return cursor_ ? intersection(cursor_->area(), visible_) : ScreenArea{};
}

void X11Capture::Run::markCursor(ChangedRows& rows) const {
  const ScreenArea area = cursorOnMonitor();
  if (!area.empty()) rows.mark(area.y - monitor_.y, area.height);
}

bool X11Capture::Run::frameWanted() {
  if (!output_) return false;
  if (stale_.undelivered() || retrying_ || !damage_->available()) return true;
  // A new colormap changes no pixel and sends no event: it is looked at now and then.
  if (colormap_ && Clock::now() >= colormapDue_) return true;
  return damage_->wanted() || (cursor_ && (cursor_->polled() || cursor_->wanted()));
}

// Asks the server what changed and where the pointer is, in one round trip,
// when events said that either may have. Without DAMAGE everything counts as
// changed in every frame.
void X11Capture::Run::lookForChanges() {
  const bool tracked = damage_->available();
  if (tracked) damage_->request();
  if (cursor_) cursor_->request();
  if (colormap_) colormap_->request();
  if (cursor_) cursor_->collect();
  if (colormap_) {
    if (colormap_->collect(pixels_.conversion)) markAllToConvert();
    colormapDue_ = Clock::now() + kMonitorCheckPeriod;
  }
  if (!tracked || !damage_->collect(damaged_)) {
    markAllChanged();
  } else {
    markDamaged();
  }
  noteCursorMove();
}

void X11Capture::Run::markDamaged() {
  for (const xcb_rectangle_t& r : damaged_) {
    const ScreenArea part = intersection({r.x, r.y, r.width, r.height}, visible_);
    if (!part.empty()) markChanged(part.y - monitor_.y, part.height);
  }
}

void X11Capture::Run::noteCursorMove() {
  // A pointer moving on another monitor changes nothing here.
  const ScreenArea cursor = cursorOnMonitor();
  if (cursor != cursorDrawn_ || (!cursor.empty() && cursor_->imageVersion() != cursorImageDrawn_)) {
    stale_.noteChange();
  }
}

// Whether this frame's grab can go with its look at what changed: the server
// writes opaque BGRA straight into the frame, and something reported a change
// (a pointer asked every frame for want of motion events is no change).
bool X11Capture::Run::clippedGrab() {
  if (!nativeSize() || raw_ || colormap_ || visible_ != areaOf(monitor_)) return false;
  if (!damage_->available() || !opaque_->available() || !grabber_->sharedPixmaps()) return false;
  return stale_.undelivered() || damage_->wanted() || (cursor_ && cursor_->wanted());
}

// The grab and the look at what changed in one round trip: the server copies
// the rows `stale` holds and those its damage holds, clipped by a region of
// its own, and then says which rows it took from the damage. The frame is then
// the screen; a refused step leaves the rows to grabPicture().
GrabResult X11Capture::Run::grabClipped(ChangedRows& stale, ImageMemory& target) {
  stale.runs(0, runs_);
  staleRects_.clear();
  for (const RowRun& run : runs_) {
    staleRects_.push_back(
        {static_cast<int16_t>(visible_.x), static_cast<int16_t>(visible_.y + run.first),
         static_cast<uint16_t>(visible_.width), static_cast<uint16_t>(run.count)});
  }
  opaque_->sendClipped(visible_, damage_->clipTo(visible_, staleRects_), target);
  // Every answer comes after the copy: the first one awaited says it is done.
  damage_->fetch();
  if (cursor_) cursor_->request();
  const bool copied = opaque_->finish();
  if (cursor_) cursor_->collect();
  const bool known = damage_->collect(damaged_);
  if (xcb_connection_has_error(connection())) return connectionLost(connection());
  if (known) {
    markDamaged();
  } else {
    markAllChanged();
  }
  noteCursorMove();
  if (!copied || !known) return grabPicture(stale, target);
  stale.clear();  // what changed meanwhile is in the damage for the next look
  return GrabStatus::ok;
}

// Grabs the rows of `rows` into `into` (rows of the monitor's width), in
// full-width bands at their own offsets, and clears `rows`; grabbed_ says
// which rows were grabbed. BGRA bands are made opaque, raw_ is left as the
// server wrote it.
GrabResult X11Capture::Run::grabRows(ChangedRows& rows, ImageMemory& into) {
  const int stride = monitor_.width * 4;
  const bool partial = visible_ != areaOf(monitor_);
  const bool bgra = &into != raw_.get();
  grabbed_.reset(monitor_.height);
  grabbed_.clear();
  grabbed_.mark(rows);
  if (partial) grabbed_.markAll();
  grabbed_.runs(kJoinedGap, runs_);
  rows.clear();
  // RENDER writes the bands opaque; without it they are made opaque here.
  bool opaque = false;
  if (bgra && !partial && into.segment() && grabber_->sharedPixmaps() && opaque_->available()) {
    for (const RowRun& run : runs_) {
      opaque_->send({visible_.x, visible_.y + run.first, visible_.width, run.count}, into,
                    monitor_.width, monitor_.height, run.first);
    }
    opaque = opaque_->finish();
  }
  GrabResult result = opaque ? GrabResult(GrabStatus::ok) : grabRuns(into, partial);
  if (!grabbed(result)) {
    rows.mark(grabbed_);  // still to be grabbed
    return result;
  }
  if (!bgra) return result;
  const FrameView memory{into.data(), monitor_.width, monitor_.height, stride};
  if (partial) {
    placeBlock(memory, visible_.width, visible_.height, visible_.x - monitor_.x,
               visible_.y - monitor_.y);
  }
  if (opaque) return GrabStatus::ok;
  for (const RowRun& run : runs_) {
    forceOpaque({memory.data + static_cast<ptrdiff_t>(run.first) * stride, memory.width, run.count,
                 stride});
  }
  return GrabStatus::ok;
}

// The bands of runs_ with ShmGetImage (or GetImage); the whole visible part,
// packed, when the monitor lies partly off the screen.
GrabResult X11Capture::Run::grabRuns(ImageMemory& into, bool partial) {
  const size_t stride = grabber_->rowBytes(monitor_.width);
  // Every band is sent before the first answer is awaited, two in flight at most.
  FrameGrabber::Pending pending[2]{};
  size_t sent = 0;
  GrabResult result = GrabStatus::ok;  // the first that is not ok
  for (const RowRun& run : runs_) {
    const ScreenArea area = partial ? visible_
                                    : ScreenArea{visible_.x, visible_.y + run.first, visible_.width,
                                                 run.count};
    const FrameGrabber::Pending p = grabber_->send(area, into, partial ? 0 : run.first * stride);
    if (sent == 2) {
      GrabResult r = grabber_->wait(pending[0]);
      if (grabbed(result)) result = std::move(r);
      pending[0] = pending[1];
      --sent;
    }
    pending[sent++] = p;
  }
  for (size_t i = 0; i < sent; ++i) {
    GrabResult r = grabber_->wait(pending[i]);
    if (grabbed(result)) result = std::move(r);
  }
  return result;
}

// Brings `picture` (BGRA at the monitor's size: the frame, or staging_) up to
// date where `pictureStale` says: grabbed straight into it, or into raw_ and
// converted from there. grabbed_ says which rows of it were made anew.
GrabResult X11Capture::Run::grabPicture(ChangedRows& pictureStale, ImageMemory& picture) {
  if (!raw_) return grabRows(pictureStale, picture);
  GrabResult result = grabRows(rawStale_, *raw_);
  if (!grabbed(result)) return result;
  // Every picture kept from raw_ is behind it where it was grabbed.
  if (nativeSize()) {
    stale_.mark(grabbed_);
  } else {
    stagingStale_.mark(grabbed_);
  }
  convertRows(pictureStale, picture);
  return result;
}

// Converts the rows of `picture` (BGRA at the monitor's size) that differ
// from raw_ and clears `pictureStale`; grabbed_ says which rows were made anew.
void X11Capture::Run::convertRows(ChangedRows& pictureStale, ImageMemory& picture) {
  const int stride = monitor_.width * 4;
  const FrameView whole{picture.data(), monitor_.width, monitor_.height, stride};
  const frames::PixelConversion& conversion = pixels_.conversion;
  if (visible_ != areaOf(monitor_)) {
    // raw_ holds the visible part alone, packed: black around it.
    pictureStale.markAll();
    std::fill_n(whole.data, static_cast<size_t>(stride) * monitor_.height, uint8_t{0});
    forceOpaque(whole);
    const int left = visible_.x - monitor_.x;
    const int top = visible_.y - monitor_.y;
    conversion.convert(raw_->data(), static_cast<int>(grabber_->rowBytes(visible_.width)),
                       {whole.data + static_cast<ptrdiff_t>(top) * stride + 4 * left,
                        visible_.width, visible_.height, stride});
  } else {
    const auto rawStride = static_cast<ptrdiff_t>(grabber_->rowBytes(monitor_.width));
    pictureStale.runs(0, runs_);
    for (const RowRun& run : runs_) {
      conversion.convert(raw_->data() + run.first * rawStride, static_cast<int>(rawStride),
                         {whole.data + static_cast<ptrdiff_t>(run.first) * stride, monitor_.width,
                          run.count, stride});
    }
  }
  grabbed_.reset(monitor_.height);
  grabbed_.clear();
  grabbed_.mark(pictureStale);
  pictureStale.clear();
}

// Brings `target` up to date where `stale` says, with the look at what
// changed when `clipped` (else it has been looked at already).
GrabResult X11Capture::Run::grabTarget(bool clipped, ChangedRows& stale, ImageMemory& target) {
  if (clipped && target.segment()) return grabClipped(stale, target);
  if (clipped) lookForChanges();  // the grabber fell back to GetImage for this buffer
  // The cursor is drawn afresh over freshly grabbed (or converted) rows.
  markCursor(stale);
  return grabPicture(stale, target);
}

GrabResult X11Capture::Run::grabFrame() {
  if (!output_) return GrabStatus::ok;  // nobody to hand frames to: grab nothing
  if (visible_.empty()) return GrabStatus::geometryChanged;  // wholly off the screen
  const bool clipped = clippedGrab();
  if (!clipped) {
    lookForChanges();
    if (xcb_connection_has_error(connection())) return connectionLost(connection());
    if (!stale_.undelivered()) return GrabStatus::ok;  // the host has the picture already
  }
  Expected<PixelBufferPool::Lease> lease = pool_->lease(
      [this](size_t bytes) { return grabber_->allocate(bytes); });
  if (!lease) return std::move(lease.error());
  if (!*lease) {
    // Every buffer is still with the host: this frame is dropped, what changed
    // is kept. A connection that broke meanwhile is found by the loop.
    if (clipped) lookForChanges();
    return GrabStatus::ok;
  }
  PixelBufferPool::Buffer& buffer = lease->buffer();
  ChangedRows& stale = stale_.of(pool_->indexOf(buffer));

  const bool native = nativeSize();
  // The pool holds only what this grabber allocated.
  ImageMemory& target = native ? static_cast<ImageMemory&>(PixelBufferPool::memory(buffer))
                               : *staging_;
  ChangedRows& targetStale = native ? stale : stagingStale_;
  GrabResult result = grabTarget(clipped, targetStale, target);
  if (!grabbed(result)) return result;
  if (!stale_.undelivered())
    return GrabStatus::ok;  // nothing of this monitor changed: the buffer goes back

  const frames::FrameView frame = PixelBufferPool::frame(buffer);
  const frames::FrameView grabbed = native ? frame
                                           : frames::FrameView{staging_->data(), monitor_.width,
                                                               monitor_.height, monitor_.width * 4};
  // Drawn at the monitor's own size, the cursor is scaled with the frame.
  if (cursor_) {
    cursor_->draw(grabbed, monitor_, visible_);
    markCursor(targetStale);
    cursorDrawn_ = cursorOnMonitor();
    cursorImageDrawn_ = cursor_->imageVersion();
  }
  if (!native) {
    stale_.mark(grabbed_);
    // The staging rows are opaque already, and so is their average.
    if (!frames::scaleFrame(grabbed, frame, stale.all() ? nullptr : stale.marks())) {
      return x11Error(ErrorCode::requestFailed, "Scaling " + std::to_string(monitor_.width) + "x" +
                                                    std::to_string(monitor_.height) + " to " +
                                                    std::to_string(width_) + "x" +
                                                    std::to_string(height_) + " failed");
    }
    stale.clear();
  }
  stale_.delivered();
  ++framesDelivered_;
  lease->deliver(output_, *queue_, capture_.sender());
  return GrabStatus::ok;
}

// Grabs a frame when one is wanted and its slot has come, and moves the slot on.
OptionalError X11Capture::Run::grabWhenDue(Clock::time_point now) {
  if (!frameWanted() || now < slot_) return std::nullopt;
  const uint64_t delivered = framesDelivered_;
  GrabResult result = grabFrame();
  retrying_ = false;
  if (!result) return std::move(result.error());
  switch (*result) {
    case GrabStatus::ok: mismatchSince_ = {}; break;
    case GrabStatus::geometryChanged:
      // Mid-resize the rectangle may lie outside the screen for a moment:
      // look again and retry, keeping shared memory.
      recheck_ = true;
      retrying_ = true;
      if (mismatchSince_ == Clock::time_point{}) {
        mismatchSince_ = now;
      } else if (now - mismatchSince_ > kMismatchGrace) {
        return x11Error(ErrorCode::requestFailed,
                        "The display \"" + monitorName_ +
                            "\" lies outside the X screen; its pixels cannot be read");
      }
      break;
  }
  if (framesDelivered_ != delivered || retrying_ || stale_.undelivered()) {
    slot_ = frames::slotAfter(slot_, now, interval_);
    slot_ = std::max(slot_, Clock::now());
  } else {
    slot_ = std::max(slot_, Clock::now() + kEmptyLookGap);
  }
  return std::nullopt;
}

OptionalError X11Capture::Run::loop() {
  interval_ = frameInterval(configuration_.minimumFrameInterval());
  slot_ = Clock::now();
  auto nextMonitorCheck = slot_ + kMonitorCheckPeriod;
  for (;;) {
    if (capture_.stopRequested()) return std::nullopt;
    recheck_ = drainEvents() || recheck_;
    if (xcb_connection_has_error(connection())) return connectionLost(connection());

    const auto now = Clock::now();
    if (recheck_ || (now >= nextMonitorCheck && frameWanted())) {
      if (OptionalError error = refreshMonitor()) return error;
      recheck_ = false;
      nextMonitorCheck = now + kMonitorCheckPeriod;
    }
    // A change while the slot is free is grabbed at once; one that comes
    // early waits for its slot.
    if (OptionalError error = grabWhenDue(now)) return error;

    // Requests sent without a reply go out before the sleep; the replies read
    // since the top may have brought events along, which the descriptor no
    // longer shows.
    xcb_flush(connection());
    if (drainEvents()) {
      recheck_ = true;
      continue;
    }
    sleepUntilDue();
  }
}

// The looks at the counts read events too: what they take in after an
// earlier look has written wakeFd_, and the sleep returns at once. Before
// its slot no frame comes, whatever arrives: events wait in the socket
// until then, so that a change early in the interval wakes nobody and the
// slot's look finds it. After the slot, the first event wakes the capture
// (and, on a still screen with a colormap, its next look at the colormap).
void X11Capture::Run::sleepUntilDue() {
  if (Clock::now() < slot_) {
    X11Capture::sleep(-1, wakeFd_, slot_);
    return;
  }
  const Clock::time_point wake = frameWanted() ? slot_
                                 : colormap_   ? colormapDue_
                                               : Clock::time_point::max();
  X11Capture::sleep(xcb_get_file_descriptor(connection()), wakeFd_, wake);
}

X11Capture::X11Capture(const Stream* sender, const Display& display,
                       const StreamConfiguration& configuration,
                       std::shared_ptr<StreamDelegate> delegate,
                       std::shared_ptr<SerialQueue> serviceQueue)
    : StreamLife(
          sender, configuration, std::move(delegate), std::move(serviceQueue),
          [](std::string message) { return x11Error(ErrorCode::invalidUse, std::move(message)); }),
      settings_{display.server, display.displayID, display.name} {}

void X11Capture::begin() {
  try {
    runOnCaptureThread([self = shared_from_this()] { self->run(); });
  } catch (const std::exception& e) {
    // A stop may have come meanwhile: it is answered with the start.
    ended(x11Error(ErrorCode::requestFailed, std::string("No capture thread: ") + e.what()));
    released();
  }
}

void X11Capture::halt() {
  LockGuard held(lock_);
  wakeCapture();
}

void X11Capture::wakeCapture() const {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);  // full: awake already
}

void X11Capture::sleep(int connectionFd, int wakeFd, Clock::time_point deadline) {
  pollfd fds[2] = {{connectionFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  timespec timeout{};
  const timespec* until = nullptr;  // none: until an event or a stop
  if (deadline != Clock::time_point::max()) {
    const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    timeout.tv_sec = static_cast<time_t>(seconds.count());
    timeout.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
    until = &timeout;
  }
  // Interrupted or not, the loop looks at everything again.
  if (ppoll(fds, 2, until, nullptr) > 0 && (fds[1].revents & POLLIN)) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(wakeFd, &count, sizeof count);
  }
}

void X11Capture::run() noexcept {
  OptionalError endError;
  const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    LockGuard held(lock_);
    wakeFd_ = wakeFd;
  }
  try {
    if (wakeFd < 0) {
      endError = x11Error(ErrorCode::requestFailed,
                          "No wake-up descriptor: " + std::generic_category().message(errno));
    } else if (!stopRequested()) {  // else stopped or dropped while it waited for a thread
      Run capture(*this, wakeFd);
      endError = capture.setUp();
      if (!endError && markRunning()) endError = capture.loop();
    }  // every X resource of the stream is released here
  } catch (const std::exception& e) {
    endError = x11Error(ErrorCode::requestFailed, std::string("The capture failed: ") + e.what());
  } catch (...) {
    endError = x11Error(ErrorCode::requestFailed, "The capture failed");
  }
  {
    LockGuard held(lock_);
    wakeFd_ = -1;
  }
  if (wakeFd >= 0) close(wakeFd);
  ended(std::move(endError));
  released();
}

}  // namespace ovc::platform::x11
