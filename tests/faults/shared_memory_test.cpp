// Which way the pixels travel when shared memory is partly or wholly refused,
// seen in the process's own mappings, and that every way yields the picture
// pixel for pixel.
//
//   local socket            memfd passed to the server
//   loopback TCP            no descriptors over TCP; the server cannot tell who
//                           we are, so it refuses a segment only we may read:
//                           plain GetImage
//   loopback TCP, own IPC   as above (and our segments would not be the
//   namespace               server's anyway)
//   TCP to a relay on the   no descriptors over TCP, but the server sees a local
//   local socket            client of our user: a System V segment

#include "shared_memory_child.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "OrvantaCapture.h"
#include "frame_recorder.h"
#include "log_capture.h"
#include "painted_screen.h"
#include "picture_checks.h"
#include "private_display.h"
#include "process_probe.h"
#include "run_command.h"
#include "test_client.h"
#include "test_picture.h"
#include "wait_until.h"

namespace ovc::faults {

using namespace x11support;

namespace {

constexpr int kWidth = 1000;  // 4 x 3 tiles, neither side a multiple of one
constexpr int kHeight = 700;
constexpr int kFirstRelayDisplay = 150;  // TCP port 6150 on, clear of real servers'

const char* name(GrabPath path) {
  switch (path) {
    case GrabPath::memfd: return "memfd";
    case GrabPath::sysv: return "sysv";
    case GrabPath::getImage: return "getimage";
  }
  return "?";
}

// The picture with the moving square, on a server that also listens on TCP.
paint::PrivateDisplayOptions animatedOverTcp() {
  // Something moves, so that frames keep coming.
  paint::PrivateDisplayOptions options = painted(kWidth, kHeight, {"--animate"});
  options.listenTcp = true;
  return options;
}

std::optional<GrabPath> pathNamed(const std::string& text) {
  for (GrabPath p : {GrabPath::memfd, GrabPath::sysv, GrabPath::getImage})
    if (text == name(p)) return p;
  return std::nullopt;
}

std::string ipcNamespace() {
  char link[128] = {};
  const ssize_t n = readlink("/proc/self/ns/ipc", link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

// Passes bytes between TCP clients on 127.0.0.1 and a server's local socket.
class TcpRelay {
 public:
  explicit TcpRelay(std::string socketPath) : socketPath_(std::move(socketPath)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    for (int n = kFirstRelayDisplay; n < kFirstRelayDisplay + 200 && display_ < 0; ++n) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(6000 + n));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) display_ = n;
    }
    if (display_ < 0 || ::listen(listen_, 8) != 0) throw std::runtime_error("no port to relay on");
    stop_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread(&TcpRelay::run, this);
  }

  ~TcpRelay() {
    const uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    thread_.join();
    for (const auto& [from, to] : peer_) close(from);
    close(listen_);
    close(stop_);
  }

  std::string displayName() const { return "127.0.0.1:" + std::to_string(display_); }

 private:
  void run() {
    for (;;) {
      std::vector<pollfd> fds = {{stop_, POLLIN, 0}, {listen_, POLLIN, 0}};
      for (const auto& [from, to] : peer_) fds.push_back({from, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents) return;
      if (fds[1].revents) accept();
      for (size_t i = 2; i < fds.size(); ++i)
        if (fds[i].revents && peer_.count(fds[i].fd)) pass(fds[i].fd);
    }
  }

  void accept() {
    const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
    if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(server);
      close(client);
      return;
    }
    peer_[client] = server;
    peer_[server] = client;
  }

  // Blocking writes are safe here: both ends read whenever they cannot write.
  void pass(int from) {
    char buffer[65536];
    const ssize_t n = read(from, buffer, sizeof buffer);
    const int to = peer_[from];
    bool ok = n > 0;
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = write(to, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      done += ok ? w : 0;
    }
    if (!ok && !(n < 0 && errno == EINTR)) {
      close(from);
      close(to);
      peer_.erase(from);
      peer_.erase(to);
    }
  }

  std::string socketPath_;
  int listen_ = -1;
  int stop_ = -1;
  int display_ = -1;
  std::map<int, int> peer_;  // each end of a pair to the other; only the relay's thread uses it
  std::thread thread_;
};

}  // namespace

::testing::AssertionResult capturesBy(GrabPath expected, Rect cursor) {
  FrameRecorder& frames = FrameRecorder::make();
  frames.expectSize(kWidth, kHeight);
  // Every frame: each buffer of the pool may have come a way of its own. The
  // painter's square moves along its band.
  const Rect band{0, paint::squareTop(kHeight), kWidth, paint::kSquareSize};
  frames.checkEach([cursor, band](const Frame& f) {
    const ::testing::AssertionResult picture = matchesPicture(f, 0, 0, {cursor, band});
    return picture ? std::string() : std::string(picture.message());
  });
  OVC_StartCapture(0, 0, 0, 30, &FrameRecorder::onFrame, &frames);
  // Three buffers in the pool: by the fifth frame each has been filled again.
  const bool arrived = frames.waitForCount(5);
  // While the stream holds its memory: a stopped one gives it back. A buffer
  // gets its segment when it is first filled, which may be this moment: a
  // segment is removed once the server has attached it, so wait for that.
  SharedMappings mappings;
  std::vector<std::optional<unsigned>> modes;
  waitUntil([&] {
    mappings = sharedMappings();
    modes.clear();
    for (const int id : mappings.sysvSegments) modes.push_back(sysvMode(id));
    return std::all_of(modes.begin(), modes.end(),
                       [](const std::optional<unsigned>& m) { return m == 01600u; });
  });
  const std::string error = lastError();
  OVC_StopCapture();
  if (!arrived) return ::testing::AssertionFailure() << "no frames: " << error;

  std::ostringstream problems;
  if (!frames.firstFault().empty()) problems << "\n" << frames.firstFault();
  if (!error.empty()) problems << "\nlast error: " << error;

  const size_t frameBytes = static_cast<size_t>(kWidth) * kHeight * 4;
  const size_t segmentBytes = (frameBytes + 4095) / 4096 * 4096;
  const bool memfd = !mappings.memfdFrames.empty();
  const bool sysv = !mappings.sysvSegments.empty();
  if (memfd != (expected == GrabPath::memfd) || sysv != (expected == GrabPath::sysv))
    problems << "\nexpected " << name(expected) << ", mapped " << mappings.memfdFrames.size()
             << " memfd frames and " << mappings.sysvSegments.size() << " System V segments";
  for (const size_t bytes : mappings.memfdFrames)
    if (bytes != segmentBytes) problems << "\na memfd frame of " << bytes << " bytes";
  for (size_t i = 0; i < modes.size(); ++i) {
    // Readable by us alone, and already removed: no key finds it, and it goes
    // with its last user.
    const std::optional<unsigned> mode = modes[i];
    if (mode != 01600u)
      problems << "\nSystem V segment " << mappings.sysvSegments[i] << " has mode "
               << (mode ? (std::ostringstream() << std::oct << *mode).str() : "(not listed)")
               << ", not 1600 (0600, removed)";
  }
  if (problems.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << problems.str();
}

int captureChildMain(int argc, char** argv) {
  // --capture-child PATH X Y W H PARENT_IPC_NAMESPACE [FIRST_SEGMENT_ID]
  if (argc != 8 && argc != 9) {
    std::fprintf(stderr, "usage: --capture-child path x y w h namespace [first-segment-id]\n");
    return 2;
  }
  const std::optional<GrabPath> path = pathNamed(argv[2]);
  const Rect cursor{std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6])};
  if (!path) return 2;
  if (ipcNamespace() == argv[7]) {
    std::printf("not in an IPC namespace of its own: %s\n", argv[7]);
    return 1;
  }
  if (argc == 9) {
    // The id our first segment gets in this namespace.
    std::ofstream next("/proc/sys/kernel/shm_next_id");
    next << argv[8] << std::flush;
    if (!next) {
      std::printf("cannot write shm_next_id\n");
      return 1;
    }
  }
  const ::testing::AssertionResult result = capturesBy(*path, cursor);
  std::printf("%s\n", result ? "ok" : result.message());
  return result ? 0 : 1;
}

namespace {

enum class Transport { localSocket, tcp, tcpRelay };

struct Route {
  const char* name;
  Transport transport;
  bool ownIpcNamespace;
  GrabPath expected;
  friend void PrintTo(const Route& r, std::ostream* out) { *out << r.name; }
};

class SharedMemoryRefused : public ::testing::TestWithParam<Route> {
 protected:
  void TearDown() override { OVC_StopCapture(); }

  LogCapture log_;
};

INSTANTIATE_TEST_SUITE_P(
    Routes, SharedMemoryRefused,
    ::testing::Values(Route{"LocalSocket", Transport::localSocket, false, GrabPath::memfd},
                      Route{"LocalSocketOwnIpcNamespace", Transport::localSocket, true,
                            GrabPath::memfd},
                      Route{"Tcp", Transport::tcp, false, GrabPath::getImage},
                      Route{"TcpOwnIpcNamespace", Transport::tcp, true, GrabPath::getImage},
                      Route{"TcpRelayToLocalSocket", Transport::tcpRelay, false, GrabPath::sysv}),
    [](const auto& info) { return std::string(info.param.name); });

// The command that gives a child an IPC namespace of its own, or nothing when
// this system allows none.
std::optional<std::vector<std::string>> unshareCommand() {
  for (std::vector<std::string> command : {std::vector<std::string>{"unshare", "--ipc"},
                                           {"unshare", "--user", "--map-root-user", "--ipc"}}) {
    std::vector<std::string> probe = command;
    probe.push_back("true");
    const Finished run = runToEnd(probe);
    if (run.exited && run.status == 0) return command;
  }
  return std::nullopt;
}

// Runs this binary as a capturing host in an IPC namespace of its own. The
// library's memory belongs to the process: the host itself must be there.
Finished captureInChild(const std::vector<std::string>& unshare, GrabPath expected, Rect cursor,
                        const std::string& display, std::optional<int> firstSegmentId = {}) {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return Finished{};
  std::vector<std::string> command = unshare;
  command.insert(command.end(), {self, "--capture-child", name(expected), std::to_string(cursor.x),
                                 std::to_string(cursor.y), std::to_string(cursor.width),
                                 std::to_string(cursor.height), ipcNamespace()});
  if (firstSegmentId) command.push_back(std::to_string(*firstSegmentId));
  return runToEnd(command, kTimeout + 10s, {"DISPLAY=" + display});
}

TEST_P(SharedMemoryRefused, FramesArriveByTheWayLeftOpen) {
  const Route route = GetParam();
  std::optional<std::vector<std::string>> unshare;
  if (route.ownIpcNamespace) {
    unshare = unshareCommand();
    if (!unshare) GTEST_SKIP() << "unshare --ipc is not allowed here";
  }

  paint::PrivateDisplay display(animatedOverTcp());
  XClient x(display.name());
  x.warpPointer(900, 650);
  const Rect cursor = x.cursorBox();

  std::optional<TcpRelay> relay;
  std::string target;
  switch (route.transport) {
    case Transport::localSocket: target = display.name(); break;
    case Transport::tcp: target = display.tcpName(); break;
    case Transport::tcpRelay:
      relay.emplace("/tmp/.X11-unix/X" + std::to_string(display.number()));
      target = relay->displayName();
      break;
  }

  if (!unshare) {
    setenv("DISPLAY", target.c_str(), 1);
    EXPECT_TRUE(capturesBy(route.expected, cursor)) << "DISPLAY=" << target;
    return;
  }
  const Finished child = captureInChild(*unshare, route.expected, cursor, target);
  EXPECT_TRUE(child.exited && child.status == 0) << "DISPLAY=" << target << "\n" << child.output;
}

// A segment id means something only in its own IPC namespace, and the server
// cannot tell which one a client's id came from. Here the host's first segment
// has the id of a segment in the server's namespace that belongs to the same
// user (as over ssh -X, where the server sees the ssh client on its local
// socket): the server must not be left to write our screen into that one.
TEST(SharedMemoryElsewhere, ServerNeverWritesIntoAnotherNamespacesSegment) {
  const std::optional<std::vector<std::string>> unshare = unshareCommand();
  if (!unshare) GTEST_SKIP() << "unshare --ipc is not allowed here";
  LogCapture log;
  paint::PrivateDisplay display(animatedOverTcp());
  XClient x(display.name());
  x.warpPointer(900, 650);
  const Rect cursor = x.cursorBox();
  TcpRelay relay("/tmp/.X11-unix/X" + std::to_string(display.number()));

  // Someone else's segment in our (and the server's) namespace.
  const size_t bytes = static_cast<size_t>(kWidth) * kHeight * 4;
  const int other = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  ASSERT_GE(other, 0) << std::strerror(errno);
  auto* memory = static_cast<uint8_t*>(shmat(other, nullptr, 0));
  shmctl(other, IPC_RMID, nullptr);  // gone with its last user, also if we fail
  ASSERT_NE(memory, reinterpret_cast<uint8_t*>(-1)) << std::strerror(errno);
  constexpr uint8_t kUntouched = 0x5a;
  std::memset(memory, kUntouched, bytes);

  const Finished child = captureInChild(*unshare, GrabPath::getImage, cursor, relay.displayName(),
                                        other);
  const size_t written = static_cast<size_t>(
      std::count_if(memory, memory + bytes, [](uint8_t b) { return b != kUntouched; }));
  shmdt(memory);
  EXPECT_EQ(written, 0u) << "the X server wrote " << written << " bytes of the screen into segment "
                         << other << ", which is not the capturing host's";
  EXPECT_TRUE(child.exited && child.status == 0) << child.output;
}

// Another client detaches the stream's segments (any client may): each
// shared-memory grab then fails with BadShmSeg, and the frames go on by GetImage
// for the rest of the stream.
TEST(SharedMemoryTakenAway, FramesGoOnByGetImage) {
  LogCapture log;
  paint::PrivateDisplay display(painted(kWidth, kHeight, {"--animate"}));
  setenv("DISPLAY", display.name().c_str(), 1);
  XClient x(display.name());
  x.warpPointer(900, 650);
  const std::vector<Rect> moving = {
      x.cursorBox(), Rect{0, kHeight / 2 - paint::kSquareSize / 2, kWidth, paint::kSquareSize}};

  FrameRecorder& frames = FrameRecorder::make();
  frames.expectSize(kWidth, kHeight);
  frames.checkEach([moving](const Frame& f) {
    const ::testing::AssertionResult picture = matchesPicture(f, 0, 0, moving);
    return picture ? std::string() : std::string(picture.message());
  });
  OVC_StartCapture(0, 0, 0, 30, &FrameRecorder::onFrame, &frames);
  ASSERT_TRUE(frames.waitForCount(3)) << lastError();
  ASSERT_FALSE(sharedMappings().memfdFrames.empty()) << "the frames never came by shared memory";

  x.detachOthersSharedMemory();
  EXPECT_TRUE(frames.waitForCount(frames.count() + 10)) << lastError();
  EXPECT_TRUE(OVC_IsCapturing());
  EXPECT_EQ(lastError(), "");
  EXPECT_EQ(frames.firstFault(), "");
  EXPECT_EQ(log.countStartingWith("[OrvantaCapture] Stream stopped with error: "), 0) << log.text();
  OVC_StopCapture();
}

}  // namespace
}  // namespace ovc::faults
