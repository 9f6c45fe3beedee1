// ovc-portal-grab: one frame of the screen through the desktop portal and
// PipeWire, without the library: CreateSession, SelectSources (one monitor,
// no cursor), Start and OpenPipeWireRemote on the session bus, then
// GStreamer's pipewiresrc reads one BGRx frame of the node the portal chose.
// The frame is compared with the test picture (test_picture.h); with
// --skip-square the band of the moving square is left out.
//
// Prints "node N WxH" and then "pixel-exact" or what differs; exit status 0
// only for a pixel-exact frame. With --wait-closed it reads no frame but
// waits for the portal to close the session, and prints "session closed".

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_picture.h"

namespace {

// Walks the portal's handshake in order, each step using what the last one gave: a session handle,
// a stream's node and size, then a PipeWire descriptor. request() turns the portal's two-part
// answer, a method reply and a later Response signal, into one blocking call by running the
// default main context itself. The frame is then fetched by a gst-launch child into a temporary
// file and compared pixel by pixel. With --wait-closed the watch is set up before Start and the
// run ends in waitClosed(). Failures in any step leave through fail().
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr int kTimeoutMs = 10000;

// Does not return, so the code after a check can rely on what was checked, and a GError is still
// null when the next call is given it.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "ovc-portal-grab: %s\n", what.c_str());
  std::exit(1);
}

// Filled by onResponse() while request() runs the main context. results is a reference that passes
// on to request()'s caller.
struct Response {
  bool arrived = false;
  guint32 code = 0;
  GVariant* results = nullptr;
};

void onResponse(GDBusConnection*, const char*, const char*, const char*, const char*,
                GVariant* parameters, gpointer data) {
  auto* response = static_cast<Response*>(data);
  // The "@" form takes a new reference to the dictionary, which therefore outlives the signal's
  // parameters.
  g_variant_get(parameters, "(u@a{sv})", &response->code, &response->results);
  response->arrived = true;
}

gboolean onTimeout(gpointer data) {
  *static_cast<bool*>(data) = true;
  // The source removes itself here, so the waiting loops call g_source_remove() only if the flag
  // is still false.
  return G_SOURCE_REMOVE;
}

// Calls `method` with `arguments` (whose options carry handle_token `token`)
// and waits for the Response of its request; fails on an error or a
// response other than 0.
GVariant* request(GDBusConnection* bus, const std::string& sender, const char* method,
                  GVariant* arguments, const std::string& token) {
  // The path is worked out, not taken from the reply, because the subscription must exist before
  // the call. For sender "1_42" and token "create" it ends in /request/1_42/create. If arguments
  // carried another token, the Response would come on another path and the wait would time out.
  const std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + token;
  Response response;
  // NO_MATCH_RULE makes this a local filter only. The rule is added by hand below with a
  // synchronous call, whose reply proves that the bus has it and which can report an error.
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, kPortal, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, onResponse, &response, nullptr);
  // The match is added before the call, so that an early Response is not missed.
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) added = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
      g_variant_new(
          "(s)",
          ("type='signal',interface='org.freedesktop.portal.Request',path='" + path + "'").c_str()),
      nullptr, G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &error);
  if (!added) fail(std::string("AddMatch: ") + error->message);
  g_autoptr(GVariant) handle = g_dbus_connection_call_sync(
      bus, kPortal, kPortalPath, kScreenCast, method, arguments, G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &error);
  if (!handle) fail(std::string(method) + ": " + error->message);
  bool timedOut = false;
  // Starts once the method has replied, so the reply and the Response have ten seconds each. The
  // timer also wakes the blocking iteration below, which could otherwise sleep forever.
  const guint timer = g_timeout_add(kTimeoutMs, onTimeout, &timedOut);
  while (!response.arrived && !timedOut) g_main_context_iteration(nullptr, TRUE);
  if (!timedOut) g_source_remove(timer);
  // Must come before the return: the callback holds the address of response, which lives on this
  // stack frame.
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  if (!response.arrived) fail(std::string(method) + ": no response");
  if (response.code != 0) {
    fail(std::string(method) + ": response " + std::to_string(response.code));
  }
  return response.results;
}

// Returns a floating value for the "@a{sv}" of the surrounding g_variant_new(), which takes it
// over, just as the builder takes over the values in more. The token must be the one also given to
// request().
GVariant* options(const std::string& token,
                  std::initializer_list<std::pair<const char*, GVariant*>> more) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  for (const auto& [key, value] : more) g_variant_builder_add(&builder, "{sv}", key, value);
  return g_variant_builder_end(&builder);
}

// Reads one frame of `node` over the PipeWire connection `fd` into `file`.
void readFrame(int fd, guint32 node, const std::string& file) {
  const std::string fdArg = "fd=" + std::to_string(fd);
  const std::string pathArg = "path=" + std::to_string(node);
  const std::string location = "location=" + file;
  // num-buffers=1 ends the pipeline after one frame, so the child exits by itself. The caps fix
  // four bytes per pixel, which the size check in main() counts on.
  const char* argv[] = {"gst-launch-1.0",
                        "-q",
                        "pipewiresrc",
                        fdArg.c_str(),
                        pathArg.c_str(),
                        "num-buffers=1",
                        "!",
                        "video/x-raw,format=BGRx",
                        "!",
                        "filesink",
                        location.c_str(),
                        nullptr};
  const pid_t child = fork();
  if (child < 0) fail("fork failed");
  if (child == 0) {
    // Clears close-on-exec in the child alone. The number is the same after fork(), so the text in
    // fdArg still holds.
    fcntl(fd, F_SETFD, 0);  // inherited by gst-launch
    execvp(argv[0], const_cast<char**>(argv));
    // Reached only if the program could not be started. _exit() keeps the child from flushing
    // stdio buffers copied from the parent; the parent sees status 127 and fails.
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("gst-launch-1.0 failed");
}

void onClosed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
              gpointer data) {
  *static_cast<bool*>(data) = true;
}

// Subscribed before Start is asked for: the bus then has the match before the
// portal can close the session, so that no Closed is missed.
guint watchClosed(GDBusConnection* bus, const char* session, bool* closed) {
  // GDBus adds the match rule itself here. closed is written from the main context for as long as
  // the subscription lasts, so it must outlive it.
  return g_dbus_connection_signal_subscribe(bus, nullptr, "org.freedesktop.portal.Session",
                                            "Closed", session, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                            onClosed, closed, nullptr);
}

// The signal may already have come in while request() ran the main context for Start; the loop is
// then skipped and this succeeds at once.
void waitClosed(GDBusConnection* bus, guint subscription, const bool* closed) {
  bool timedOut = false;
  const guint timer = g_timeout_add(kTimeoutMs, onTimeout, &timedOut);
  while (!*closed && !timedOut) g_main_context_iteration(nullptr, TRUE);
  if (!timedOut) g_source_remove(timer);
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  if (!*closed) fail("the session was not closed");
  std::printf("session closed\n");
}

}  // namespace

int main(int argc, char** argv) {
  bool skipSquare = false, waitForClose = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--skip-square") == 0) {
      skipSquare = true;
    } else if (std::strcmp(argv[i], "--wait-closed") == 0) {
      waitForClose = true;
    } else {
      fail(std::string("unknown option ") + argv[i]);
    }
  }
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) fail(std::string("no session bus: ") + error->message);
  // Drops the colon and turns dots into underscores, ":1.42" to "1_42", the form the portal uses
  // in object paths.
  std::string sender = g_dbus_connection_get_unique_name(bus) + 1;
  for (char& c : sender) c = c == '.' ? '_' : c;

  g_autoptr(GVariant) created = request(
      bus, sender, "CreateSession",
      g_variant_new("(@a{sv})",
                    options("create", {{"session_handle_token", g_variant_new_string("grab")}})),
      "create");
  // Borrowed from created, which must stay alive as long as session is used, down to
  // OpenPipeWireRemote.
  const char* session = nullptr;
  if (!g_variant_lookup(created, "session_handle", "&s", &session)) fail("no session handle");
  bool closed = false;
  const guint closedWatch = waitForClose ? watchClosed(bus, session, &closed) : 0;

  // Its reply is only waited for.
  [[maybe_unused]] g_autoptr(GVariant) selected = request(
      bus, sender, "SelectSources",
      g_variant_new("(o@a{sv})", session,
                    options("select", {{"types", g_variant_new_uint32(1)},
                                       {"multiple", g_variant_new_boolean(FALSE)},
                                       {"cursor_mode", g_variant_new_uint32(1)}})),
      "select");
  g_autoptr(GVariant)
      started = request(bus, sender, "Start",
                        g_variant_new("(os@a{sv})", session, "", options("start", {})), "start");
  g_autoptr(GVariant)
      streams = g_variant_lookup_value(started, "streams", G_VARIANT_TYPE("a(ua{sv})"));
  // Just the first stream is used; SelectSources asked for no more than one.
  if (!streams || g_variant_n_children(streams) == 0) fail("Start gave no stream");
  guint32 node = 0;
  g_autoptr(GVariant) properties = nullptr;
  g_variant_get_child(streams, 0, "(u@a{sv})", &node, &properties);
  gint32 width = 0, height = 0;
  if (!g_variant_lookup(properties, "size", "(ii)", &width, &height)) fail("stream without size");
  std::printf("node %u %dx%d\n", node, width, height);
  // Flushed because the wait below can last ten seconds and a test may be reading this line
  // through a pipe.
  std::fflush(stdout);
  if (waitForClose) {
    waitClosed(bus, closedWatch, &closed);
    return 0;
  }

  g_autoptr(GUnixFDList) fds = nullptr;
  g_autoptr(GVariant) remote = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote",
      g_variant_new("(o@a{sv})", session, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &fds, nullptr, &error);
  if (!remote) fail(std::string("OpenPipeWireRemote: ") + error->message);
  // The reply carries an index into fds, not a descriptor.
  gint32 index = -1;
  g_variant_get(remote, "(h)", &index);
  // Gives a duplicate that is closed separately below; the list keeps and closes its own.
  const int fd = g_unix_fd_list_get(fds, index, &error);
  if (fd < 0) fail("no PipeWire descriptor");

  // A writable array, since mkstemp() replaces the X's in place. Its descriptor is closed again
  // because filesink opens the file by name.
  char file[] = "/tmp/ovc-portal-grab.XXXXXX";
  const int fileFd = mkstemp(file);
  if (fileFd < 0) fail("cannot make a temporary file");
  close(fileFd);
  readFrame(fd, node, file);
  std::ifstream in(file, std::ios::binary);
  const std::vector<unsigned char> frame{std::istreambuf_iterator<char>(in), {}};
  unlink(file);
  close(fd);

  // Guards the indexing below, which assumes rows without padding: 1920x1080 must give 8294400
  // bytes. The cast makes the product a size_t rather than an int.
  if (frame.size() != size_t(width) * height * 4) {
    fail("frame of " + std::to_string(frame.size()) + " bytes for " + std::to_string(width) + "x" +
         std::to_string(height));
  }
  const int bandTop = ovc::paint::squareTop(height);
  size_t wrong = 0;
  for (int y = 0; y < height; ++y) {
    // Leaves out whole rows, across the full width, so the square's horizontal position does not
    // matter.
    if (skipSquare && y >= bandTop && y < bandTop + ovc::paint::kSquareSize) continue;
    for (int x = 0; x < width; ++x) {
      const unsigned char* p = &frame[(size_t(y) * width + x) * 4];
      const ovc::paint::Rgb want = ovc::paint::pictureAt(x, y);
      // BGRx puts blue first; the fourth byte is padding and is not compared.
      if (p[0] != want.b || p[1] != want.g || p[2] != want.r) {
        // Prints the first difference only but counts them all.
        if (wrong++ == 0) {
          std::printf("first difference at %d,%d: %02x%02x%02x instead of %02x%02x%02x\n", x, y,
                      p[2], p[1], p[0], want.r, want.g, want.b);
        }
      }
    }
  }
  if (wrong != 0) {
    std::printf("%zu pixels differ\n", wrong);
    return 1;
  }
  std::printf("pixel-exact\n");
  return 0;
}
