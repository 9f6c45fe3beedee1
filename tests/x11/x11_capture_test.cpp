/*
 * Captures a private X server through the library and judges the frames it delivers. startScreen
 * brings up the server and names it in DISPLAY; capture then hands the library a recorder, whose
 * callback copies frames under a mutex while the test thread waits for a count or a matching
 * frame. A separate X client moves the pointer and reads the cursor, so the checks compare pixels
 * with a picture computed from coordinates. Stderr goes to a memory file where log lines can be
 * awaited. TearDown stops the capture before client and server go.
 */
#include "x11_capture_test.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ovc::x11test {

// ---- FrameRecorder

FrameRecorder& FrameRecorder::make() {
  // Neither the vector nor its recorders are ever freed, so a callback that comes late still finds
  // its recorder behind the self pointer. Growth of the vector moves the pointers, not the
  // recorders, and references handed out earlier stay valid.
  static auto* kept = new std::vector<std::unique_ptr<FrameRecorder>>;
  static std::mutex keptMutex;
  std::lock_guard lock(keptMutex);
  kept->emplace_back(new FrameRecorder);
  return *kept->back();
}

void FrameRecorder::onFrame(int32_t width, int32_t height, const uint8_t* base,
                            int32_t bytesPerRow, void* self) {
  auto& r = *static_cast<FrameRecorder*>(self);
  {
    std::lock_guard lock(r.mutex_);
    // A frame with bad arguments is counted but not copied: latest_ keeps the last good frame, and
    // only the first fault is described. Its number counts from 0, as count_ goes up further down.
    if (!base || width <= 0 || height <= 0 || bytesPerRow < 4 * width) {
      if (r.badArguments_.empty()) {
        std::ostringstream s;
        s << "frame " << r.count_ << ": " << width << "x" << height << ", stride " << bytesPerRow
          << ", base " << static_cast<const void*>(base);
        r.badArguments_ = s.str();
      }
    } else {
      Frame& f = r.latest_;
      f.width = width;
      f.height = height;
      f.bytesPerRow = bytesPerRow;
      // Rows are stored without the source's padding: 641 pixels take 2564 bytes here, however
      // long the stride is. The pixels must be copied because the buffer belongs to the caller.
      const size_t row = static_cast<size_t>(width) * 4;
      f.bgra.resize(row * height);
      for (int32_t y = 0; y < height; ++y)
        std::memcpy(f.bgra.data() + row * y, base + static_cast<size_t>(bytesPerRow) * y, row);
    }
    ++r.count_;
  }
  r.arrived_.notify_all();
}

uint64_t FrameRecorder::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

// Waits in slices of 50 ms and looks between them whether the capture still runs, with the mutex
// released so that onFrame can go on. The deadline is checked after a slice, so the wait may
// overrun it by about one slice.
bool FrameRecorder::waitForCount(uint64_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      // In slices: a capture that failed sends nothing to wake us.
      std::unique_lock lock(mutex_);
      if (arrived_.wait_for(lock, 50ms, [&] { return count_ >= n; })) return true;
    }
    // Counts once more, since the last frame may have come between the end of the slice and the
    // end of the capture.
    if (!OVC_IsCapturing()) return count() >= n;
    if (Clock::now() >= deadline) return false;
  }
}

Frame FrameRecorder::latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

// Judges only frames that arrive after the call, as seen starts at the current count; one already
// in latest_ is not offered. When several arrive while accept runs, just the newest is looked at
// next.
std::optional<Frame> FrameRecorder::waitForFrame(const std::function<bool(const Frame&)>& accept,
                                                 std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  uint64_t seen = count_;
  for (;;) {
    if (!arrived_.wait_until(lock, deadline, [&] { return count_ > seen; })) return std::nullopt;
    seen = count_;
    Frame frame = latest_;
    // accept works on a copy with the mutex released: a slow pixel comparison does not hold up
    // onFrame, and accept may itself call methods that lock.
    lock.unlock();
    if (accept(frame)) return frame;
    lock.lock();
  }
}

std::string FrameRecorder::badArguments() const {
  std::lock_guard lock(mutex_);
  return badArguments_;
}

// ---- XClient

namespace {

// Owns a reply that xcb allocated with malloc and leaves to the caller to free. A failed request
// gives a null reply, which tests as false and which free ignores.
template <class T>
struct Freed {
  T* p;
  explicit Freed(T* reply) : p(reply) {}
  ~Freed() { std::free(p); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

}  // namespace

XClient::XClient(const std::string& display)
    : display_(display), c_(xcb_connect(display.c_str(), nullptr)) {
  // xcb_connect does not return null on failure; the error has to be asked for.
  if (xcb_connection_has_error(c_)) throw std::runtime_error("cannot connect to " + display);
  root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  // XFixes expects a client to state its version before other requests of the extension, so this
  // must precede cursor().
  Freed fixes(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 4, 0), nullptr));
  if (!fixes) throw std::runtime_error("the server lacks XFixes");
}

XClient::~XClient() { xcb_disconnect(c_); }

// With no source window the move is unconditional, and with the root as destination the
// coordinates are absolute.
void XClient::warpPointer(int x, int y) {
  xcb_warp_pointer(c_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<int16_t>(x),
                   static_cast<int16_t>(y));
  // A warp has no reply. Waiting for the answer to this later request ensures that the server has
  // handled the warp, so cursor() called next reports the new place.
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

uint32_t XClient::atom(const std::string& name) {
  // The 0 has the server create the atom if it does not exist yet. Atoms are shared by all clients
  // of a server, so the tests can compare this number with the display id in the library's log.
  Freed reply(xcb_intern_atom_reply(
      c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr));
  if (!reply) throw std::runtime_error("cannot intern " + name);
  return reply->atom;
}

CursorImage XClient::cursor() {
  Freed reply(xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), nullptr));
  if (!reply) throw std::runtime_error("no cursor image");
  CursorImage image;
  image.x = reply->x;
  image.y = reply->y;
  image.xhot = reply->xhot;
  image.yhot = reply->yhot;
  image.width = reply->width;
  image.height = reply->height;
  const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.p);
  // The pixels lie inside the reply, which is freed on return, hence the copy.
  image.argb.assign(pixels, pixels + image.width * image.height);
  return image;
}

void XClient::setMonitor(const std::string& name, Rect area, bool primary, bool onScreenOutput) {
  // Through xrandr: libxcb's SetMonitor request trips an assertion of its own.
  const auto mm = [](int pixels) { return std::to_string(pixels * 254 / 960); };  // 96 dpi
  // An area of 960x540 at (960,0) becomes 960/254x540/142+960+0. The star before the name marks
  // the primary monitor, and the quotes keep the shell from expanding it.
  const std::string command = "xrandr -display " + display_ + " --setmonitor " +
                              (primary ? "'*" : "'") + name + "' " + std::to_string(area.width) +
                              "/" + mm(area.width) + "x" + std::to_string(area.height) + "/" +
                              mm(area.height) + "+" + std::to_string(area.x) + "+" +
                              std::to_string(area.y) + (onScreenOutput ? " screen" : " none") + " >/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// ---- Pictures

::testing::AssertionResult matchesPicture(const Frame& frame, int dx, int dy,
                                          const std::vector<Rect>& skip) {
  // dx and dy are the frame's origin in the picture: with dx = 100, the frame's column 0 is
  // compared with the picture's column 100.
  int64_t wrong = 0, notOpaque = 0;
  std::ostringstream first;
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      const uint8_t* p = frame.at(x, y);
      // Opacity is checked before the skip boxes apply, so pixels under the cursor must be opaque
      // too.
      if (p[3] != 0xff && notOpaque++ == 0)
        first << " alpha " << int{p[3]} << " at (" << x << "," << y << ");";
      if (std::any_of(skip.begin(), skip.end(), [&](const Rect& r) { return r.contains(x, y); }))
        continue;
      const paint::Rgb want = paint::pictureAt(x + dx, y + dy);
      if (p[0] != want.b || p[1] != want.g || p[2] != want.r) {
        if (wrong++ < 3) {
          char text[96];
          std::snprintf(text, sizeof text, " (%d,%d) is %02x%02x%02x, not %02x%02x%02x;", x, y,
                        p[2], p[1], p[0], want.r, want.g, want.b);
          first << text;
        }
      }
    }
  }
  if (wrong == 0 && notOpaque == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << wrong << " pixels differ from the picture, " << notOpaque
                                       << " are not opaque:" << first.str();
}

::testing::AssertionResult showsCursor(const Frame& frame, const CursorImage& cursor, int dx,
                                       int dy) {
  // changed counts channels that differ from the bare picture. Without it, a cursor image that is
  // wholly transparent would pass on a frame that shows no cursor.
  int changed = 0, wrong = 0;
  std::ostringstream first;
  for (int cy = 0; cy < cursor.height; ++cy) {
    for (int cx = 0; cx < cursor.width; ++cx) {
      // From cursor image to screen to frame coordinates. Parts of the cursor beyond the frame's
      // edge are left out, not counted as wrong.
      const int x = cursor.left() + cx - dx, y = cursor.top() + cy - dy;
      if (x < 0 || y < 0 || x >= frame.width || y >= frame.height) continue;
      const uint32_t argb = cursor.argb[static_cast<size_t>(cy) * cursor.width + cx];
      const int a = static_cast<int>(argb >> 24);
      const paint::Rgb under = paint::pictureAt(x + dx, y + dy);
      const int src[3] = {static_cast<int>(argb & 0xff), static_cast<int>(argb >> 8 & 0xff),
                          static_cast<int>(argb >> 16 & 0xff)};
      const int dst[3] = {under.b, under.g, under.r};
      const uint8_t* p = frame.at(x, y);
      bool differs = false;
      for (int i = 0; i < 3; ++i) {
        // Premultiplied: dst = src + dst * (255 - a) / 255, clamped.
        const double want = std::min(255.0, src[i] + dst[i] * (255 - a) / 255.0);
        // One step of tolerance allows for different rounding: alpha 128, source 64 over 200 gives
        // 64 + 200 * 127 / 255 = 163.6, so 163 and 164 both pass.
        if (std::abs(p[i] - want) > 1.0) differs = true;
        if (p[i] != dst[i]) ++changed;
      }
      if (differs && wrong++ < 3) {
        char text[96];
        std::snprintf(text, sizeof text, " (%d,%d) is %02x%02x%02x, cursor %08x;", x, y, p[2],
                      p[1], p[0], argb);
        first << text;
      }
    }
  }
  if (wrong == 0 && changed > 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << wrong << " pixels of the cursor's box are not the cursor "
                                       << "over the picture, " << changed << " channels changed:"
                                       << first.str();
}

::testing::AssertionResult looksScaledFrom(const Frame& frame, Rect source,
                                           std::optional<Rect> skip) {
  // Source pixels per frame pixel. For 1920x1080 shown at 960x540 both are 2, which makes shift 2
  // and reach 4 below.
  const double sx = static_cast<double>(source.width) / frame.width;
  const double sy = static_cast<double>(source.height) / frame.height;
  const double ratio = std::max(sx, sy);
  // Filters may place their box up to half a box off the pixel's centre (libyuv's
  // box filter does, beyond 2:1) and round down by about 1%: on the ramps a
  // shift is an error of as many steps.
  const double shift = ratio / 2 + 1;
  const double reach = ratio / 2 + shift + 1;  // the farthest source pixel that may count
  // The slack grows with the value, to allow for the filters' loss: a wanted 100 with slack 4
  // accepts 94 to 106.
  const auto near = [](double got, double want, double slack) {
    return std::abs(got - want) <= slack + 0.02 * want;
  };
  int checked = 0, wrong = 0, notOpaque = 0;
  std::ostringstream first;
  for (int y = 0; y < frame.height; ++y)
    for (int x = 0; x < frame.width; ++x)
      if (frame.at(x, y)[3] != 0xff) ++notOpaque;

  // Samples a grid of roughly 60 by 40 points; at 960x540 the steps are 16 and 13. The lower bound
  // of 1 keeps the loops advancing on frames smaller than the grid.
  for (int v = 0; v < frame.height; v += std::max(1, frame.height / 40)) {
    for (int u = 0; u < frame.width; u += std::max(1, frame.width / 60)) {
      // The centre of the destination pixel, in screen coordinates.
      const double x = source.x + (u + 0.5) * sx - 0.5;
      const double y = source.y + (v + 0.5) * sy - 0.5;
      const int tx = static_cast<int>(std::floor(x / paint::kTileSize));
      const int ty = static_cast<int>(std::floor(y / paint::kTileSize));
      // floor, not truncation, matters at the left and top edges: x - reach = -3.5 falls in tile
      // -1, so the sample is dropped.
      if (std::floor((x - reach) / paint::kTileSize) != tx ||
          std::floor((x + reach) / paint::kTileSize) != tx ||
          std::floor((y - reach) / paint::kTileSize) != ty ||
          std::floor((y + reach) / paint::kTileSize) != ty)
        continue;  // the filter mixes two tiles here
      // The skip box is widened by reach on all sides, as the filter can carry the cursor's
      // colours that far.
      if (skip && x + reach >= skip->x && x - reach < skip->x + skip->width &&
          y + reach >= skip->y && y - reach < skip->y + skip->height)
        continue;
      ++checked;
      const uint8_t* p = frame.at(u, v);
      // Within a tile, red rises by one per column and green by one per row, so a displaced filter
      // shows as an error of that many steps. Blue is constant in a tile and gets a slack of 2
      // without the shift.
      const double red = x - tx * paint::kTileSize, green = y - ty * paint::kTileSize;
      const int blue = paint::tileBlue(tx, ty);
      if (!near(p[2], red, shift + 2) || !near(p[1], green, shift + 2) || !near(p[0], blue, 2)) {
        if (wrong++ < 3) {
          char text[128];
          std::snprintf(text, sizeof text, " (%d,%d) is %02x%02x%02x, not about %02x%02x%02x;", u,
                        v, p[2], p[1], p[0], static_cast<int>(red), static_cast<int>(green), blue);
          first << text;
        }
      }
    }
  }
  // Guards against passing on next to nothing, when tile borders and the skip box have ruled out
  // most of the samples.
  if (checked < 200)
    return ::testing::AssertionFailure() << "only " << checked << " sample points: too few";
  if (wrong == 0 && notOpaque == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << wrong << " of " << checked << " samples are off, "
                                       << notOpaque << " pixels not opaque:" << first.str();
}

// The cursor's box in frame coordinates, for the skip arguments above. It may reach outside the
// frame: a left edge at 90 with dx = 100 gives -10.
Rect cursorBox(const CursorImage& cursor, int dx, int dy) {
  return Rect{cursor.left() - dx, cursor.top() - dy, cursor.width, cursor.height};
}

// The library's string is the caller's to free, so it is copied first. A null becomes "(null)",
// which keeps it apart from the empty text that tests expect when there is no error.
std::string lastError() {
  const char* text = OVC_GetLastError();
  std::string copy = text ? text : "(null)";
  std::free(const_cast<char*>(text));
  return copy;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The condition is tested before the clock, so one that already holds succeeds even with no time
  // left, and there is one more look after the last sleep.
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);  // between looks; nothing to wait on
  }
  return true;
}

// ---- StderrCapture

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  // A memory file needs no reader to drain it, so writers do not block as they would on a full
  // pipe.
  fd_ = memfd_create("stderr", MFD_CLOEXEC);
  saved_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (fd_ < 0 || saved_ < 0) throw std::runtime_error("cannot capture stderr");
  // dup2 does not pass on close-on-exec: child processes inherit the diverted stderr, but neither
  // fd_ nor saved_.
  dup2(fd_, 2);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  // The real stderr comes back before the captured text is printed; otherwise the text would go
  // into the memory file again. It is read before fd_ is closed.
  dup2(saved_, 2);
  close(saved_);
  const std::string captured = text();
  close(fd_);
  if (!captured.empty()) {
    std::fprintf(stderr, "--- the test's stderr:\n%s", captured.c_str());
    std::fflush(stderr);
  }
}

std::string StderrCapture::text() const {
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  ssize_t n;
  // pread keeps an offset of its own. Descriptor 2 shares its file position with fd_, so a plain
  // read or a seek would move the place where the next log line is written.
  while ((n = pread(fd_, buffer, sizeof buffer, offset)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

// Matches whole lines only. The newline put in front lets the first line match like the others,
// and a line still being written, without its newline, does not count.
bool StderrCapture::hasLine(const std::string& line) const {
  const std::string all = "\n" + text();
  return all.find("\n" + line + "\n") != std::string::npos;
}

bool StderrCapture::waitForLine(const std::string& line, std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return hasLine(line); }, timeout);
}

// Returns the rest of the first line that starts with prefix: for the text "a=1" and a newline,
// the prefix "a=" gives "1".
std::optional<std::string> StderrCapture::lineAfter(const std::string& prefix) const {
  const std::string all = "\n" + text();
  const size_t at = all.find("\n" + prefix);
  if (at == std::string::npos) return std::nullopt;
  const size_t begin = at + 1 + prefix.size();
  const size_t end = all.find('\n', begin);
  if (end == std::string::npos) return std::nullopt;  // not a whole line yet
  return all.substr(begin, end - begin);
}

// ---- X11CaptureTest

void X11CaptureTest::startScreen(int width, int height, std::vector<std::string> painterArgs) {
  paint::PrivateDisplayOptions options;
  options.width = width;
  options.height = height;
  options.painter = OVC_PAINT_PATH;
  options.painterArgs = std::move(painterArgs);
  display_ = std::make_unique<paint::PrivateDisplay>(options);
  // The library finds its server through DISPLAY, so this must come before capture(). The name is
  // known only once the server object exists.
  setenv("DISPLAY", display_->name().c_str(), 1);
  x_ = std::make_unique<XClient>(display_->name());
}

void X11CaptureTest::TearDown() {
  // Stopped first, so that the capture is not still reading from a server that is being taken
  // down. gtest runs this after a failed assertion too.
  OVC_StopCapture();
  x_.reset();
  display_.reset();
}

FrameRecorder& X11CaptureTest::capture(int32_t displayID, int32_t maxWidth, int32_t maxHeight,
                                       int32_t fps) {
  FrameRecorder& recorder = FrameRecorder::make();
  // A failed start is not reported here: the tests notice it when waitForCount returns false, and
  // print lastError().
  OVC_StartCapture(displayID, maxWidth, maxHeight, fps, &FrameRecorder::onFrame, &recorder);
  return recorder;
}

}  // namespace ovc::x11test
