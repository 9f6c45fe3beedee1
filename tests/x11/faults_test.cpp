// No X server to talk to: at the start, or gone in the middle of a capture.

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "authority_file.h"
#include "painted_screen.h"
#include "x11_capture_fixture.h"

namespace ovc::x11test {
namespace {

TEST_F(X11CaptureTest, ServerThatDiesStopsTheStreamAndTheHostGoesOn) {
  startScreen(1280, 720, {"--animate"});
  FrameRecorder& frames = capture(0, 0, 0);
  ASSERT_TRUE(frames.waitForCount(2)) << lastError();

  display_->killServer(SIGKILL);
  ASSERT_TRUE(waitUntil([] { return !OVC_IsCapturing(); })) << "still capturing a dead server";
  const std::string error = lastError();
  EXPECT_NE(error, "");
  EXPECT_TRUE(log_.waitForLine("[OrvantaCapture] Stream stopped with error: " + error))
      << log_.text();

  // Still a working library: a new server, a new capture, the right picture.
  x_.reset();
  startScreen(800, 600);
  x_->warpPointer(10, 10);
  const CursorImage cursor = x_->cursor();
  FrameRecorder& again = capture(0, 0, 0);
  ASSERT_TRUE(again.waitForCount(1)) << lastError();
  EXPECT_TRUE(OVC_IsCapturing());
  EXPECT_TRUE(matchesPicture(again.latest(), 0, 0, {cursorBox(cursor)}));
}

struct NoServer {
  const char* name;
  const char* display;  // null: DISPLAY unset
  friend void PrintTo(const NoServer& c, std::ostream* out) {
    *out << (c.display ? "DISPLAY=" + std::string(c.display) : std::string("no DISPLAY"));
  }
};

class NoXServer : public X11CaptureTest, public ::testing::WithParamInterface<NoServer> {};

INSTANTIATE_TEST_SUITE_P(Displays, NoXServer,
                         ::testing::Values(NoServer{"Unset", nullptr}, NoServer{"Empty", ""},
                                           NoServer{"NotADisplayName", "no-such-thing"},
                                           // A number no server here uses.
                                           NoServer{"NothingListening", ":5999"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(NoXServer, StartFailsWithATextNamingTheDisplay) {
  const NoServer c = GetParam();
  if (c.display)
    setenv("DISPLAY", c.display, 1);
  else
    unsetenv("DISPLAY");

  FrameRecorder& frames = capture(0, 0, 0);
  ASSERT_TRUE(waitUntil([] { return !OVC_IsCapturing(); }));
  const std::string error = lastError();
  EXPECT_NE(error.find("DISPLAY"), std::string::npos) << error;
  if (c.display && *c.display) {
    EXPECT_NE(error.find(c.display), std::string::npos) << error;
  }
  EXPECT_EQ(error.find("refused"), std::string::npos) << error;
  EXPECT_TRUE(log_.waitForLine("[OrvantaCapture] Start failed: " + error)) << log_.text();
  EXPECT_EQ(frames.count(), 0u);
}

// A server that is there but turns the connection away (its client table is
// full, as when other programs hold every slot) is not "no server".
TEST(FullServer, StartFailsSayingTheServerRefused) {
  LogCapture log;
  paint::PrivateDisplayOptions options = painted(320, 240);
  options.maxClients = 64;  // the smallest table Xvfb allows
  paint::PrivateDisplay screen(options);
  std::vector<xcb_connection_t*> slots;
  for (;;) {
    xcb_connection_t* c = xcb_connect(screen.name().c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      break;
    }
    slots.push_back(c);
    ASSERT_LT(slots.size(), 64u) << "the server takes more clients than its table holds";
  }
  setenv("DISPLAY", screen.name().c_str(), 1);

  FrameRecorder& frames = FrameRecorder::make();
  OVC_StartCapture(0, 0, 0, 30, &FrameRecorder::onFrame, &frames);
  ASSERT_TRUE(waitUntil([] { return !OVC_IsCapturing(); }));
  const std::string error = lastError();
  EXPECT_NE(error.find("(DISPLAY=" + screen.name() + "): the X server refused the connection"),
            std::string::npos)
      << error;
  EXPECT_TRUE(log.waitForLine("[OrvantaCapture] Start failed: " + error)) << log.text();
  EXPECT_EQ(frames.count(), 0u);

  // A slot comes free: the next start gets it.
  xcb_disconnect(slots.back());
  slots.pop_back();
  OVC_StartCapture(0, 0, 0, 30, &FrameRecorder::onFrame, &frames);
  EXPECT_TRUE(frames.waitForCount(1)) << lastError();
  OVC_StopCapture();
  for (xcb_connection_t* c : slots) xcb_disconnect(c);
}

struct Cookie {
  const char* name;
  const char* form;    // the display name, "N" for the server's number
  bool tcp;            // the server listens on TCP too
  const char* cookie;  // the client's; null: its file has nothing for the display
  bool admitted;
  friend void PrintTo(const Cookie& c, std::ostream* out) { *out << c.name; }
};

class AuthorizedServer : public ::testing::TestWithParam<Cookie> {};

constexpr const char* kRight = "0123456789abcdef";
constexpr const char* kWrong = "fedcba9876543210";

INSTANTIATE_TEST_SUITE_P(
    Cookies, AuthorizedServer,
    ::testing::Values(Cookie{"Local", ":N", false, kRight, true},
                      Cookie{"Tcp", "127.0.0.1:N", true, kRight, true},
                      Cookie{"UnixPrefix", "unix/:N", false, kRight, true},
                      Cookie{"TcpPrefix", "tcp/localhost:N", true, kRight, true},
                      Cookie{"Wrong", ":N", false, kWrong, false},
                      Cookie{"WrongUnixPrefix", "unix/:N", false, kWrong, false},
                      Cookie{"WrongTcpPrefix", "tcp/localhost:N", true, kWrong, false},
                      Cookie{"None", ":N", false, nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A server that admits only clients with its cookie: the library finds the
// cookie in XAUTHORITY under this machine's name and the display's number, as
// every X client does, whatever the form of the name, and is refused without it.
TEST_P(AuthorizedServer, AdmitsTheLibraryWithItsCookieOnly) {
  const Cookie c = GetParam();
  LogCapture log;
  char dir[] = "/tmp/ovc-auth-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string serverFile = std::string(dir) + "/server",
                    clientFile = std::string(dir) + "/client";
  writeAuthority(serverFile, {{kFamilyWild, "", "", "MIT-MAGIC-COOKIE-1", kRight}});
  // Any address, any number: for the painter and the server's start.
  writeAuthority(clientFile, {{kFamilyWild, "", "", "MIT-MAGIC-COOKIE-1", kRight}});
  setenv("XAUTHORITY", clientFile.c_str(), 1);
  paint::PrivateDisplayOptions options = painted(320, 240);
  options.authFile = serverFile;
  options.listenTcp = c.tcp;
  paint::PrivateDisplay screen(options);
  // Then the library's own entry, as xauth files it for a local display.
  const std::string number = std::to_string(screen.number());
  writeAuthority(clientFile, {{kFamilyLocal, hostName(),
                               c.cookie ? number : std::to_string(screen.number() + 1),
                               "MIT-MAGIC-COOKIE-1", c.cookie ? c.cookie : kRight}});
  std::string name = c.form;
  name.replace(name.find('N'), 1, number);
  setenv("DISPLAY", name.c_str(), 1);

  FrameRecorder& frames = FrameRecorder::make();
  OVC_StartCapture(0, 0, 0, 30, &FrameRecorder::onFrame, &frames);
  if (c.admitted) {
    EXPECT_TRUE(frames.waitForCount(1)) << lastError();
  } else {
    ASSERT_TRUE(waitUntil([] { return !OVC_IsCapturing(); }));
    const std::string error = lastError();
    EXPECT_NE(error.find("(DISPLAY=" + name + "): the X server refused the connection"),
              std::string::npos)
        << error;
    EXPECT_EQ(frames.count(), 0u);
  }
  OVC_StopCapture();
  unsetenv("XAUTHORITY");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ovc::x11test
