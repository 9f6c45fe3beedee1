// Every form of display name that X clients reach a server by (xdpyinfo is the
// reference), on a host with IPv4 addresses only, and the authorization the
// library sends when the authority file offers XDM-AUTHORIZATION-1.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "authority_file.h"
#include "painted_screen.h"
#include "run_command.h"
#include "x11_capture_fixture.h"

// libXdmcp declares its DES wrapping only under this.
#ifndef HASXDMAUTH
#define HASXDMAUTH 1
#endif
#include <X11/Xdmcp.h>

namespace ovc::x11test {
namespace {

// `form` with its "N" replaced by `number`.
std::string nameOf(const std::string& form, int number) {
  std::string name = form;
  name.replace(name.find('N'), 1, std::to_string(number));
  return name;
}

bool xdpyinfoReaches(const std::string& name) {
  const Finished run = runToEnd({"xdpyinfo", "-display", name});
  return run.exited && run.status == 0;
}

// Starts a capture of DISPLAY=`name`: true once a frame came, false with the
// error once the start failed.
::testing::AssertionResult captures(const std::string& name, std::string& error) {
  setenv("DISPLAY", name.c_str(), 1);
  FrameRecorder& frames = FrameRecorder::make();
  OVC_StartCapture(0, 0, 0, 30, &FrameRecorder::onFrame, &frames);
  const bool delivered = frames.waitForCount(1);
  error = lastError();
  OVC_StopCapture();
  if (delivered) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no frame from DISPLAY=" << name << ": " << error;
}

struct Form {
  const char* name;
  const char* display;  // "N" for the server's number
  bool reached;         // by xdpyinfo, and so by the library
  bool ipv6;            // needs ::1
  friend void PrintTo(const Form& f, std::ostream* out) { *out << f.display; }
};

class NameForm : public X11CaptureTest, public ::testing::WithParamInterface<Form> {};

INSTANTIATE_TEST_SUITE_P(
    Forms, NameForm,
    ::testing::Values(Form{"Local", ":N", true, false}, Form{"LocalScreen0", ":N.0", true, false},
                      Form{"UnixHost", "unix:N", true, false},
                      Form{"UnixPrefix", "unix/:N", true, false},
                      Form{"Localhost", "localhost:N", true, false},
                      Form{"TcpPrefix", "tcp/localhost:N", true, false},
                      Form{"InetPrefix", "inet/127.0.0.1:N", true, false},
                      Form{"BracketedIpv6", "[::1]:N", true, true},
                      Form{"BareIpv6", "::1:N", true, true},
                      Form{"Inet6PrefixBracketed", "inet6/[::1]:N", true, true},
                      // Not display names to this libxcb.
                      Form{"UnknownPrefix", "foo/:N", false, false},
                      Form{"SocketPath", "/tmp/.X11-unix/XN", false, false},
                      Form{"NoSuchScreen", ":N.1", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever xdpyinfo reaches, the library captures; what it does not, the
// library refuses with an error that names the display.
TEST_P(NameForm, ReachesWhatXdpyinfoReaches) {
  const Form f = GetParam();
  paint::PrivateDisplayOptions options = painted(320, 240);
  options.listenTcp = true;
  display_ = std::make_unique<paint::PrivateDisplay>(options);
  const std::string name = nameOf(f.display, display_->number());

  const bool reference = xdpyinfoReaches(name);
  if (f.ipv6 && !reference) GTEST_SKIP() << "this host does not reach " << name << " (no ::1?)";
  ASSERT_EQ(reference, f.reached) << "xdpyinfo -display " << name;

  std::string error;
  const ::testing::AssertionResult captured = captures(name, error);
  if (f.reached) {
    EXPECT_TRUE(captured);
  } else {
    EXPECT_FALSE(captured);
    EXPECT_NE(error.find("(DISPLAY=" + name + ")"), std::string::npos) << error;
  }
}

// A host (a container, typically) with IPv4 addresses and no IPv6 one but ::1:
// getaddrinfo with AI_ADDRCONFIG finds nothing for "::1" there, and X clients
// still reach ::1:N. The test runs itself again in a network namespace of its
// own set up that way.
TEST(Ipv4OnlyHost, ReachesTheServerAtIpv6Loopback) {
  if (std::getenv("OVC_TEST_IPV4_ONLY_NAMESPACE")) {
    // The child: loopback up and an IPv4 address beside 127.0.0.1, on an
    // interface without IPv6 where the system has dummy ones, else on lo.
    const Finished up = runToEnd({"ip", "link", "set", "lo", "up"});
    if (!up.exited || up.status != 0) GTEST_SKIP() << "cannot set up the namespace: " << up.output;
    const Finished dummy = runToEnd(
        {"sh", "-c",
         "ip link add ovc0 type dummy && ip link set ovc0 addrgenmode none && "
         "ip addr add 10.213.0.1/24 dev ovc0 && ip link set ovc0 up || "
         "ip addr add 10.213.0.1/24 dev lo"});
    if (!dummy.exited || dummy.status != 0)
      GTEST_SKIP() << "cannot set up the namespace: " << dummy.output;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const int looked = getaddrinfo("::1", "6000", &hints, &found);
    if (looked == 0) freeaddrinfo(found);
    ASSERT_NE(looked, 0) << "AI_ADDRCONFIG finds ::1 here: not the host this test is about";

    LogCapture log;
    paint::PrivateDisplayOptions options = painted(320, 240);
    options.listenTcp = true;
    paint::PrivateDisplay screen(options);
    const std::string name = "::1:" + std::to_string(screen.number());
    ASSERT_TRUE(xdpyinfoReaches(name)) << name;
    std::string error;
    EXPECT_TRUE(captures(name, error));
    return;
  }
  const Finished probe = runToEnd({"unshare", "--net", "true"});
  if (!probe.exited || probe.status != 0) GTEST_SKIP() << "unshare --net is refused here";
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const Finished child = runToEnd(
      {"unshare", "--net", self, "--gtest_filter=Ipv4OnlyHost.ReachesTheServerAtIpv6Loopback"},
      kTimeout + 10s, {"OVC_TEST_IPV4_ONLY_NAMESPACE=1"});
  if (child.output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << child.output;
  EXPECT_TRUE(child.exited && child.status == 0 &&
              child.output.find("[  PASSED  ] 1 test") != std::string::npos)
      << child.output;
}

// A stand-in X server that keeps the authorization of each connection set-up,
// with the client's address as it saw it, and turns the client away. It
// listens on TCP (127.0.0.1, port 6000 + its number) or on the abstract
// socket of its number, at numbers no real server of the tests takes.
class SetupRecorder {
 public:
  struct Setup {
    std::string name, data;
    sockaddr_storage peer{};
  };

  explicit SetupRecorder(bool tcp) {
    const int first = (tcp ? 3000 : 7000) + static_cast<int>(getpid() % 1000);
    listen_ = socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (int n = first; n < first + 200 && number_ < 0; ++n) {
      if (tcp) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(6000 + n));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) number_ = n;
      } else {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
        std::memcpy(address.sun_path + 1, path.data(), path.size());
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
        if (bind(listen_, reinterpret_cast<sockaddr*>(&address), size) == 0) number_ = n;
      }
    }
    if (number_ < 0 || ::listen(listen_, 8) != 0)
      throw std::runtime_error("no number to listen on");
    name_ = (tcp ? "127.0.0.1:" : ":") + std::to_string(number_);
    stop_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread(&SetupRecorder::run, this);
  }

  ~SetupRecorder() {
    const uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    thread_.join();
    close(listen_);
    close(stop_);
  }

  const std::string& displayName() const { return name_; }
  int number() const { return number_; }

  // The next set-up that arrived, in order; nothing at the deadline.
  std::optional<Setup> next() {
    std::unique_lock held(mutex_);
    if (!arrived_.wait_for(held, kTimeout, [&] { return taken_ < setups_.size(); }))
      return std::nullopt;
    return setups_[taken_++];
  }

 private:
  // Reads exactly `size` bytes, or fails on a close, a stop or the deadline.
  bool readAll(int fd, void* into, size_t size) {
    auto* at = static_cast<char*>(into);
    while (size > 0) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(p, 2, 10000) <= 0 || p[1].revents) return false;
      const ssize_t got = read(fd, at, size);
      if (got <= 0) return false;
      at += got;
      size -= static_cast<size_t>(got);
    }
    return true;
  }

  void run() {
    for (;;) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 || p[1].revents) return;
      Setup setup;
      socklen_t size = sizeof setup.peer;
      const int fd = accept4(listen_, reinterpret_cast<sockaddr*>(&setup.peer), &size,
                             SOCK_CLOEXEC);
      if (fd < 0) continue;
      uint8_t head[12];
      // A client's probe sends nothing and closes.
      if (readAll(fd, head, sizeof head) && head[0] == 'l') {
        const size_t nameLength = head[6] | head[7] << 8, dataLength = head[8] | head[9] << 8;
        std::string body((nameLength + 3) / 4 * 4 + (dataLength + 3) / 4 * 4, '\0');
        if (readAll(fd, body.data(), body.size())) {
          setup.name = body.substr(0, nameLength);
          setup.data = body.substr((nameLength + 3) / 4 * 4, dataLength);
          // Failed, with an 8-byte reason.
          const uint8_t refusal[16] = {0,   8,   11,  0,   0,   0,   2,   0,
                                       'r', 'e', 'c', 'o', 'r', 'd', 'e', 'd'};
          (void)!write(fd, refusal, sizeof refusal);
          std::lock_guard held(mutex_);
          setups_.push_back(setup);
          arrived_.notify_all();
        }
      }
      close(fd);
    }
  }

  int listen_ = -1, stop_ = -1, number_ = -1;
  std::string name_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Setup> setups_;
  size_t taken_ = 0;
};

constexpr char kRho[] = "rho-8byt";
constexpr char kKey[] = "des-key!";

// What an X server checks of an XDM-AUTHORIZATION-1 block, decrypted with the
// key: rho, then for TCP the client's address and port as the server saw them,
// the time, and zeros. Returns the 6 bytes that name the client.
::testing::AssertionResult validXdmBlock(const SetupRecorder::Setup& s, bool tcp,
                                         std::string& client) {
  if (s.name != "XDM-AUTHORIZATION-1")
    return ::testing::AssertionFailure() << "authorization \"" << s.name << "\"";
  if (s.data.size() != 24) return ::testing::AssertionFailure() << s.data.size() << " bytes";
  unsigned char block[24], key[8];
  std::memcpy(key, kKey, 8);
  std::memcpy(block, s.data.data(), 24);
  XdmcpUnwrap(block, key, block, 24);
  if (std::memcmp(block, kRho, 8) != 0) return ::testing::AssertionFailure() << "wrong rho";
  client.assign(reinterpret_cast<const char*>(block) + 8, 6);
  if (tcp) {
    const auto& peer = reinterpret_cast<const sockaddr_in&>(s.peer);
    if (std::memcmp(block + 8, &peer.sin_addr.s_addr, 4) != 0 ||
        std::memcmp(block + 12, &peer.sin_port, 2) != 0)
      return ::testing::AssertionFailure() << "not the client's address and port";
  } else {
    const uint16_t pid = htons(static_cast<uint16_t>(getpid()));
    if (std::memcmp(block + 12, &pid, 2) != 0)
      return ::testing::AssertionFailure() << "not this process's id";
  }
  uint32_t when = 0;
  std::memcpy(&when, block + 14, 4);
  const long skew = static_cast<long>(ntohl(when)) - static_cast<long>(std::time(nullptr));
  if (skew < -600 || skew > 600) return ::testing::AssertionFailure() << "time off by " << skew;
  for (int i = 18; i < 24; ++i) {
    if (block[i] != 0) return ::testing::AssertionFailure() << "byte " << i << " not 0";
  }
  return ::testing::AssertionSuccess();
}

class XdmAuthorization : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Routes, XdmAuthorization, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tcp" : "LocalSocket"; });

// The authority file holds an XDM-AUTHORIZATION-1 entry ahead of the cookie:
// the library sends what libxcb sends, a block the server can check, and a
// server that turns it away is a refusal.
TEST_P(XdmAuthorization, SentAsLibxcbSendsIt) {
  const bool tcp = GetParam();
  LogCapture log;
  SetupRecorder server(tcp);
  char dir[] = "/tmp/ovc-xdm-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/authority";
  const std::string number = std::to_string(server.number());
  writeAuthority(file,
                 {{kFamilyLocal, hostName(), number, "XDM-AUTHORIZATION-1",
                   std::string(kRho, 8) + std::string(kKey, 8)},
                  {kFamilyLocal, hostName(), number, "MIT-MAGIC-COOKIE-1", "0123456789abcdef"}});
  setenv("XAUTHORITY", file.c_str(), 1);

  xcb_connection_t* reference = xcb_connect(server.displayName().c_str(), nullptr);
  EXPECT_TRUE(xcb_connection_has_error(reference));
  xcb_disconnect(reference);
  const std::optional<SetupRecorder::Setup> fromLibxcb = server.next();
  ASSERT_TRUE(fromLibxcb);
  std::string libxcbClient;
  ASSERT_TRUE(validXdmBlock(*fromLibxcb, tcp, libxcbClient)) << "libxcb's own";

  std::string error;
  EXPECT_FALSE(captures(server.displayName(), error));
  const std::optional<SetupRecorder::Setup> fromLibrary = server.next();
  ASSERT_TRUE(fromLibrary) << error;
  std::string libraryClient;
  EXPECT_TRUE(validXdmBlock(*fromLibrary, tcp, libraryClient));
  // A server rejects a block that names a client it has seen this second.
  EXPECT_NE(libraryClient, libxcbClient);
  EXPECT_NE(
      error.find("(DISPLAY=" + server.displayName() + "): the X server refused the connection"),
      std::string::npos)
      << error;
  unsetenv("XAUTHORITY");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ovc::x11test
