// ovc-share-dialog: answers GNOME's "Screen Share" dialog as a person would,
// through mutter's own D-Bus APIs: a RemoteDesktop session linked to a
// ScreenCast session that records the monitor Meta-0. Its frames (read with
// GStreamer's pipewiresrc) show where the dialog is: the pixels that differ
// from the test picture (test_picture.h), which fills the screen. The pointer
// then clicks the monitor row and Share (or Cancel).
//
//   ovc-share-dialog [--cancel | --look] [--forget] [--after MS]
//                    [--timeout MS] [--screenshot FILE]
//
// Prints "ready" once it sees the screen, "dialog X,Y WxH" once the dialog is
// up and "answered" once it has gone after the click, the pointer then
// parked in the screen's bottom right corner; exit status 0 only then.
// --look only waits for the dialog, and exits 0 once it is up. --forget
// unticks "Remember this selection"; --after waits that long with the dialog
// up before answering (a slow person); --timeout bounds the wait for the
// dialog (default 20000). --screenshot writes the screen with the dialog up
// as a PPM file.

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_picture.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 4;
constexpr int kCallTimeoutMs = 10000;
constexpr int kLeftButton = 0x110;  // BTN_LEFT

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "ovc-share-dialog: %s\n", what.c_str());
  std::exit(1);
}

GVariant* call(GDBusConnection* bus, const char* path, const char* interface, const char* method,
               GVariant* arguments, const char* replyType = nullptr) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus,
      g_str_has_prefix(path, "/org/gnome/Mutter/RemoteDesktop") ? "org.gnome.Mutter.RemoteDesktop"
                                                                : "org.gnome.Mutter.ScreenCast",
      path, interface, method, arguments, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) fail(std::string(method) + ": " + error->message);
  return reply;
}

struct Point {
  int x, y;
};

struct Box {
  int x0 = kWidth, y0 = kHeight, x1 = -1, y1 = -1;  // x1, y1 inclusive
  bool empty() const { return x1 < x0; }
  int width() const { return x1 - x0 + 1; }
  int height() const { return y1 - y0 + 1; }
  bool operator==(const Box&) const = default;
};

// Where a frame differs from the test picture.
Box difference(const std::vector<unsigned char>& frame) {
  Box box;
  for (int y = 0; y < kHeight; y += 2) {
    const unsigned char* row = &frame[size_t(y) * kWidth * 4];
    for (int x = 0; x < kWidth; x += 2) {
      const ovc::paint::Rgb want = ovc::paint::pictureAt(x, y);
      const unsigned char* p = row + size_t(x) * 4;
      if (p[0] != want.b || p[1] != want.g || p[2] != want.r) {
        box.x0 = std::min(box.x0, x), box.x1 = std::max(box.x1, x);
        box.y0 = std::min(box.y0, y), box.y1 = std::max(box.y1, y);
      }
    }
  }
  return box;
}

// The monitor's frames, as pipewiresrc hands them out, the newest kept.
class Frames {
 public:
  explicit Frames(guint32 node) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) fail("no pipe");
    const std::string path = "path=" + std::to_string(node);
    const char* argv[] = {
        "gst-launch-1.0",          "-q", "pipewiresrc", path.c_str(), "always-copy=true", "!",
        "video/x-raw,format=BGRx", "!",  "fdsink",      "fd=1",       "sync=false",       nullptr};
    child_ = fork();
    if (child_ < 0) fail("fork failed");
    if (child_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(out[1], 1);
      execvp(argv[0], const_cast<char**>(argv));
      _exit(127);
    }
    close(out[1]);
    reader_ = std::thread([this, fd = out[0]] { read(fd); });
  }
  ~Frames() { end(); }

  // Ends the consumer of the stream and waits for it; once only.
  void end() {
    if (child_ < 0) return;
    kill(child_, SIGTERM);
    waitpid(child_, nullptr, 0);
    child_ = -1;
    reader_.join();
  }

  // The newest frame after `seen`, or nothing by `deadline`.
  std::optional<std::vector<unsigned char>> next(unsigned& seen, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return count_ != seen || ended_; }) ||
        count_ == seen) {
      return std::nullopt;
    }
    seen = count_;
    return latest_;
  }

 private:
  void read(int fd) {
    std::vector<unsigned char> frame(kFrameBytes);
    size_t filled = 0;
    while (true) {
      const ssize_t n = ::read(fd, frame.data() + filled, frame.size() - filled);
      if (n <= 0) break;
      filled += size_t(n);
      if (filled < frame.size()) continue;
      filled = 0;
      std::lock_guard lock(mutex_);
      latest_ = frame;
      ++count_;
      changed_.notify_all();
    }
    close(fd);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t child_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<unsigned char> latest_;
  unsigned count_ = 0;
  bool ended_ = false;
};

void onStreamAdded(GDBusConnection*, const char*, const char*, const char*, const char*,
                   GVariant* parameters, gpointer data) {
  g_variant_get(parameters, "(u)", static_cast<guint32*>(data));
}

class Pointer {
 public:
  Pointer(GDBusConnection* bus, std::string session, std::string stream)
      : bus_(bus), session_(std::move(session)), stream_(std::move(stream)) {}

  void moveTo(int x, int y) {
    g_variant_unref(call(bus_, session_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                         "NotifyPointerMotionAbsolute",
                         g_variant_new("(sdd)", stream_.c_str(), double(x), double(y))));
  }

  void click(int x, int y) {
    moveTo(x, y);
    for (const gboolean pressed : {gboolean(TRUE), gboolean(FALSE)}) {
      g_variant_unref(call(bus_, session_.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                           "NotifyPointerButton", g_variant_new("(ib)", kLeftButton, pressed)));
    }
  }

 private:
  GDBusConnection* bus_;
  std::string session_, stream_;
};

void writePpm(const std::string& file, const std::vector<unsigned char>& frame) {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) fail("cannot write " + file);
  std::fprintf(out, "P6\n%d %d\n255\n", kWidth, kHeight);
  for (size_t i = 0; i < kFrameBytes; i += 4) {
    const unsigned char rgb[3] = {frame[i + 2], frame[i + 1], frame[i]};
    std::fwrite(rgb, 1, 3, out);
  }
  std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
  bool cancel = false, forget = false, look = false;
  auto after = 0ms;
  auto timeout = 20000ms;
  std::string screenshot;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--cancel") {
      cancel = true;
    } else if (arg == "--look") {
      look = true;
    } else if (arg == "--forget") {
      forget = true;
    } else if (arg == "--after" && hasValue) {
      after = std::chrono::milliseconds(std::atoi(argv[++i]));
    } else if (arg == "--timeout" && hasValue) {
      timeout = std::chrono::milliseconds(std::atoi(argv[++i]));
    } else if (arg == "--screenshot" && hasValue) {
      screenshot = argv[++i];
    } else {
      fail("unknown option " + arg);
    }
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) fail(std::string("no session bus: ") + error->message);

  const char* remoteDesktop = "/org/gnome/Mutter/RemoteDesktop";
  const char* screenCast = "/org/gnome/Mutter/ScreenCast";
  GVariant* reply = call(bus, remoteDesktop, "org.gnome.Mutter.RemoteDesktop", "CreateSession",
                         nullptr, "(o)");
  const std::string rdSession = g_variant_get_string(g_variant_get_child_value(reply, 0), nullptr);
  reply = call(bus, rdSession.c_str(), "org.freedesktop.DBus.Properties", "Get",
               g_variant_new("(ss)", "org.gnome.Mutter.RemoteDesktop.Session", "SessionId"), "(v)");
  GVariant* id = g_variant_get_variant(g_variant_get_child_value(reply, 0));
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&properties, "{sv}", "remote-desktop-session-id", id);
  reply = call(bus, screenCast, "org.gnome.Mutter.ScreenCast", "CreateSession",
               g_variant_new("(a{sv})", &properties), "(o)");
  const std::string scSession = g_variant_get_string(g_variant_get_child_value(reply, 0), nullptr);
  reply = call(
      bus, scSession.c_str(), "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
      g_variant_new("(s@a{sv})", "Meta-0", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
      "(o)");
  const std::string stream = g_variant_get_string(g_variant_get_child_value(reply, 0), nullptr);
  guint32 node = 0;
  g_dbus_connection_signal_subscribe(bus, nullptr, "org.gnome.Mutter.ScreenCast.Stream",
                                     "PipeWireStreamAdded", stream.c_str(), nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, onStreamAdded, &node, nullptr);
  call(bus, rdSession.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr);
  const auto nodeDeadline = Clock::now() + 10s;
  while (node == 0 && Clock::now() < nodeDeadline)
    g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(1ms);
  if (node == 0) fail("mutter gave no PipeWire stream");

  Frames frames(node);
  // Our cast ends before we do, its consumer first. Left to mutter's cleanup
  // of a client that vanished, it is torn down just as the test's next host
  // starts its cast, and mutter 43 often logs a PipeWire connection error
  // then: the error that closes whichever cast it hits.
  auto endCast = [&] {
    frames.end();
    g_variant_unref(
        call(bus, rdSession.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr));
  };
  unsigned seen = 0;
  const auto deadline = Clock::now() + timeout;
  std::optional<std::vector<unsigned char>> frame = frames.next(seen, deadline);
  if (!frame) fail("no frame of the monitor");
  std::printf("ready\n");
  std::fflush(stdout);

  // Up once the difference is large and has stopped changing for a moment.
  Box dialog;
  for (Box box = difference(*frame);;) {
    if (box.width() > 200 && box.height() > 100) {
      auto settled = frames.next(seen, Clock::now() + 300ms);
      if (!settled) {
        dialog = box;
        break;
      }
      frame = std::move(settled);
    } else {
      frame = frames.next(seen, deadline);
      if (!frame) fail("no dialog came up");
    }
    box = difference(*frame);
  }
  std::printf("dialog %d,%d %dx%d\n", dialog.x0, dialog.y0, dialog.width(), dialog.height());
  std::fflush(stdout);
  if (!screenshot.empty()) writePpm(screenshot, *frame);
  if (look) {
    endCast();
    return 0;
  }
  if (after > 0ms) std::this_thread::sleep_for(after);

  // Places in the dialog of xdg-desktop-portal-gnome 43 (its shadow included
  // in the box): the header bar's buttons, "Remember this selection" and the
  // one monitor's row below it.
  const int headerY = dialog.y0 + 56;
  const Point share{dialog.x1 - 88, headerY}, cancelButton{dialog.x0 + 90, headerY};
  const Point title{(dialog.x0 + dialog.x1) / 2, headerY};
  const Point shareFace{dialog.x1 - 110, dialog.y0 + 48};
  const Point remember{dialog.x0 + 206, dialog.y0 + 157};
  const Point rememberFace{dialog.x0 + 200, dialog.y0 + 150};
  const Point row{(dialog.x0 + dialog.x1) / 2, dialog.y0 + 210};
  Pointer pointer(bus, rdSession, stream);
  // Clicks `at` until the dialog shows `holds`. A click can be lost on a busy
  // machine (or be taken for the focus): it is made again only while the
  // newest frame still does not show its effect.
  auto clickUntil = [&](const char* what, Point at, auto&& holds) {
    const auto giveUp = Clock::now() + 15s;
    while (!holds(*frame)) {
      if (Clock::now() > giveUp) {
        if (!screenshot.empty()) writePpm(screenshot, *frame);
        const Box box = difference(*frame);
        fail(std::string("the dialog did not ") + what + " (the screen differs at " +
             std::to_string(box.x0) + "," + std::to_string(box.y0) + " " +
             std::to_string(box.width()) + "x" + std::to_string(box.height()) + ")");
      }
      pointer.click(at.x, at.y);
      const auto attempt = Clock::now() + 1500ms;
      while (!holds(*frame)) {
        auto next = frames.next(seen, attempt);
        if (!next) break;
        frame = std::move(next);
      }
    }
  };
  auto isAccent = [](const std::vector<unsigned char>& f, Point p) {
    const unsigned char* px = &f[(size_t(p.y) * kWidth + p.x) * 4];
    return px[2] < 100 && px[0] > 200;  // GNOME's blue, not its paler insensitive form
  };
  auto closed = [](const std::vector<unsigned char>& f) { return difference(f).empty(); };
  // It opens unfocused and takes its first click for the focus: a click on
  // its title comes first.
  pointer.click(title.x, title.y);
  if (forget) {
    clickUntil("untick Remember", remember,
               [&](const auto& f) { return !isAccent(f, rememberFace); });
  }
  if (cancel) {
    clickUntil("close on Cancel", cancelButton, closed);
  } else {
    clickUntil("select the monitor", row, [&](const auto& f) { return isAccent(f, shareFace); });
    clickUntil("close on Share", share, closed);
  }
  // Out of the way of the picture: the pointer's corner only.
  pointer.moveTo(kWidth - 1, kHeight - 1);
  endCast();
  std::printf("answered\n");
  std::fflush(stdout);
  return 0;
}
