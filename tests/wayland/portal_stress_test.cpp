// A seeded, bounded random overlap of hosts on the real stacks (sway with
// xdg-desktop-portal-wlr; GNOME with its dialog): threads of this process
// start, stop and restart at random, and new processes of a host program
// (ovc-grab) start and end at random moments, by SIGTERM, SIGINT and SIGKILL
// (outside the grant's turn: killOutsideItsTurn). Checked at the end:
// - every start ended in a frame or an error (none stays capturing without
//   a frame once it has had its bound);
// - after the first grant nobody was asked again (GNOME: no dialog came up;
//   sway asks no one);
// - no portal session and no PipeWire node of ours is left;
// - every backend is alive (compositor, PipeWire, portal and its backend);
// - a capture after it all delivers, or, when the backend wedged itself
//   (backendAnswers), fails within its bounds.
//
//   OVC_STRESS_SEED     the seed (printed by every run; a failure prints it too)
//   OVC_STRESS_SECONDS  how long the hosts keep going (default 15)

#include <OrvantaCapture.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "background_program.h"
#include "dialog_answerer.h"
#include "frame_recorder.h"
#include "run_command.h"
#include "wait_until.h"
#include "wayland_stack.h"

namespace ovc::portaltest {
namespace {

using namespace x11support;
using waylandsupport::BackgroundProgram;
using waylandsupport::DialogAnswer;
using waylandsupport::DialogAnswerer;
using waylandsupport::WaylandStack;
using waylandsupport::WaylandStackOptions;
namespace fs = std::filesystem;

// A start's longest honest wait: a portal call that gets no reply fails at
// the bus's call timeout (25 s); once the portal answered, the stream's start
// bound (10 s) and the first frame's (5 s). With room for a loaded machine.
constexpr auto kStartEnds = 40s;

// How long a host process may take to end after a signal: its stop, the
// wait of its exit for a token out with the portal, and the summary, on a
// loaded machine.
constexpr auto kHostEnds = 10s;

// A host process, and whether it was signalled.
struct Host {
  std::unique_ptr<BackgroundProgram> program;
  bool signalled = false;

  void signal(int number) {
    program->signal(number);
    signalled = true;
  }
};

// The lock of ovc-grab's grant turn (its first run made it).
fs::path hostGrantLock() {
  std::error_code error;
  const fs::path folder = fs::path(std::getenv("XDG_STATE_HOME")) / "OrvantaCapture";
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename();
    if (name.starts_with("ovc-grab-") && name.ends_with(".lock")) return entry.path();
  }
  return {};
}

// SIGKILL leaves a host no moment to get its token back from the portal: a
// kill during its grant's turn costs its program's next run a dialog, which
// no library can prevent. So a host is killed only while this test holds
// that turn's lock itself, and until it is gone; true when it was. Where
// the portal keeps no grants (no lock file) any moment will do.
bool killOutsideItsTurn(Host& host) {
  const fs::path path = hostGrantLock();
  if (path.empty()) {
    host.signal(SIGKILL);
    return true;
  }
  const int lock = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (lock < 0) return false;
  const bool outside = flock(lock, LOCK_EX | LOCK_NB) == 0;
  if (outside) {
    host.signal(SIGKILL);
    (void)host.program->finishWithin(kHostEnds);
  }
  close(lock);
  return outside;
}

uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// Whether a start of this process ended: a frame came, or it stopped with an error.
bool endedInAFrameOrAnError(const FrameRecorder& frames) {
  return frames.count() > 0 || (!OVC_IsCapturing() && !lastError().empty());
}

// The PipeWire nodes of the library's streams (named so) that PipeWire still has.
int nodesOfOurs() {
  const Finished dump = runToEnd({"pw-dump", "Node"}, 10s);
  int count = 0;
  for (size_t at = dump.output.find("\"OrvantaCapture\""); at != std::string::npos;
       at = dump.output.find("\"OrvantaCapture\"", at + 1)) {
    ++count;
  }
  return count;
}

// The portal's screen-cast sessions of the library's (its request and
// session tokens begin so) that the portal still holds.
int sessionsOfOurs() {
  const Finished tree = runToEnd(
      {"gdbus", "introspect", "--session", "--dest", "org.freedesktop.portal.Desktop",
       "--object-path", "/org/freedesktop/portal/desktop/session", "--recurse"},
      10s);
  int count = 0;
  for (size_t at = tree.output.find("node /org/freedesktop/portal/desktop/session/");
       at != std::string::npos;
       at = tree.output.find("node /org/freedesktop/portal/desktop/session/", at + 1)) {
    const size_t lineEnd = tree.output.find('\n', at);
    if (tree.output.substr(at, lineEnd - at).find("/orvanta") != std::string::npos) ++count;
  }
  return count;
}

struct Desktop {
  const char* name;
  WaylandStackOptions::Desktop desktop;
  const char* compositor;
  const char* backendBusName;  // the portal's backend on the session bus
};

// Whether the portal's backend still answers on the bus. A backend that
// runs but never answers wedged itself: xdg-desktop-portal-wlr 0.7 waits in
// wl_display_dispatch for Wayland events that a request's own roundtrip
// already read, and with no cast left streaming none comes again.
bool backendAnswers(const Desktop& desktop) {
  const Finished ping = runToEnd(
      {"gdbus", "call", "--session", "--timeout", "5", "--dest", desktop.backendBusName,
       "--object-path", "/org/freedesktop/portal/desktop", "--method",
       "org.freedesktop.DBus.Peer.Ping"},
      15s);
  return ping.exited && ping.status == 0;
}

// What a start that neither framed nor failed leaves to go on: the
// library's state, and what the portal and its backend last did for this
// process (its request and session tokens carry its pid), so that a
// failure explains itself.
std::string whereTheStartIs(const WaylandStack& stack, const Desktop& desktop) {
  const std::string ours = "orvanta" + std::to_string(getpid()) + "_";
  auto lastLines = [](const std::string& log, int lines) {
    size_t from = log.size();
    while (lines-- >= 0 && from != std::string::npos && from > 0) from = log.rfind('\n', from - 1);
    return from == std::string::npos ? log : log.substr(from + 1);
  };
  auto lineNaming = [](const std::string& log, const std::string& what) -> std::string {
    const size_t at = log.rfind(what);
    if (at == std::string::npos) return "(none)";
    const size_t begin = log.rfind('\n', at);
    const size_t end = log.find('\n', at);
    return log.substr(begin == std::string::npos ? 0 : begin + 1,
                      end == std::string::npos ? std::string::npos : end - begin - 1);
  };
  const std::string backend = stack.log("portal-backend");
  return std::string("capturing: ") + (OVC_IsCapturing() ? "yes" : "no") + ", last error: \"" +
         lastError() + "\", the backend " +
         (backendAnswers(desktop) ? "answers" : "does not answer") +
         "\n--- our last request to the backend: " + lineNaming(backend, ours) +
         "\n--- the backend's log, lately:\n" + lastLines(backend, 40) +
         "\n--- the portal's log, lately:\n" + lastLines(stack.log("portal"), 15);
}

class PortalStress : public ::testing::TestWithParam<Desktop> {
 protected:
  void TearDown() override {
    OVC_StopCapture();
    waitUntil([] { return !OVC_IsCapturing(); });
  }
};

TEST_P(PortalStress, RandomHostsOverlapOnTheRealStack) {
  const Desktop& desktop = GetParam();
  const uint64_t seed = envNumber("OVC_STRESS_SEED", std::random_device{}());
  const auto duration = std::chrono::seconds(envNumber("OVC_STRESS_SECONDS", 15));
  std::printf("OVC_STRESS_SEED=%llu (%s)\n", static_cast<unsigned long long>(seed), desktop.name);
  SCOPED_TRACE("OVC_STRESS_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  auto chance = [&](int percent) { return int(random() % 100) < percent; };
  auto millis = [&](int most) { return std::chrono::milliseconds(random() % (most + 1)); };

  const bool gnome = desktop.desktop == WaylandStackOptions::Desktop::Gnome;
  WaylandStackOptions options;
  options.desktop = desktop.desktop;
  // On sway frames keep coming only while the screen changes; GNOME's
  // dialog is found on the still picture, and mutter sends each cast a frame.
  options.animate = !gnome;
  WaylandStack stack(options);

  // The first grant of this process and of the host program: answered once.
  {
    std::optional<DialogAnswerer> person;
    if (gnome) person.emplace();
    FrameRecorder& first = FrameRecorder::make();
    OVC_StartCapture(0, 0, 0, 30, &FrameRecorder::onFrame, &first);
    if (person) {
      ASSERT_TRUE(person->answered(kTimeout)) << person->output();
    }
    ASSERT_TRUE(first.waitForCount(1)) << lastError();
    OVC_StopCapture();
  }
  {
    std::optional<DialogAnswerer> person;
    if (gnome) person.emplace();
    const Finished grab = runToEnd({OVC_GRAB, "--frames", "1"}, 60s);
    ASSERT_TRUE(grab.exited && grab.status == 0) << grab.output;
  }
  // From here on a dialog would be a fault; this one only looks.
  std::optional<DialogAnswerer> watcher;
  if (gnome) watcher.emplace(DialogAnswer{.look = true});

  std::vector<std::string> faults;
  int starts = 0, processes = 0, kills = 0;
  const auto end = Clock::now() + duration;
  std::vector<Host> hosts;
  // Ends a host as its user would, by one signal (never a second: that ends
  // ovc-grab at once, with 128 + the signal), and waits for it within bounds.
  auto endHost = [&](Host& host) {
    if (!host.signalled) host.signal(SIGTERM);
    const std::optional<int> status = host.program->finishWithin(kHostEnds);
    // 0: it had its frames; 1: none came (or it was told to end before);
    // -1: killed. Anything else is a fault of the tool.
    if (!status) {
      faults.push_back("a host process still ran " + std::to_string(kHostEnds.count()) +
                       " s after a signal");
    } else if (*status != 0 && *status != 1 && *status != -1) {
      faults.push_back("a host process exited with " + std::to_string(*status));
    }
  };
  while (Clock::now() < end) {
    if (chance(30)) {
      // A new process of the host program, ended now and then by a signal;
      // at most three at a time, so that the load stays that of hosts, not
      // a flood (a bound on the openings in flight is another matter).
      if (hosts.size() >= 3) {
        endHost(hosts.front());
        hosts.erase(hosts.begin());
      }
      ++processes;
      hosts.push_back(Host{std::make_unique<BackgroundProgram>(
          std::vector<std::string>{OVC_GRAB, "--seconds", std::to_string(1 + random() % 2)})});
      if (chance(40)) {
        std::this_thread::sleep_for(millis(800));
        if (chance(50) && killOutsideItsTurn(hosts.back())) {
          ++kills;
        } else {
          hosts.back().signal(chance(50) ? SIGTERM : SIGINT);
        }
      }
      continue;
    }
    // In this process: a start, then a stop or a restart at a random moment.
    ++starts;
    FrameRecorder& frames = FrameRecorder::make();
    OVC_StartCapture(0, 0, 0, 30, &FrameRecorder::onFrame, &frames);
    std::this_thread::sleep_for(chance(20) ? millis(30) : 300ms + millis(600));
    if (chance(25)) {
      // Left alone: it must end in a frame or an error within its bounds.
      if (!waitUntil([&] { return endedInAFrameOrAnError(frames); }, kStartEnds)) {
        faults.push_back("start " + std::to_string(starts) + " neither framed nor failed (" +
                         whereTheStartIs(stack, desktop) + ")");
      }
    }
    OVC_StopCapture();
  }
  for (Host& host : hosts) endHost(host);
  // A last capture after it all must deliver, unless the backend wedged
  // itself (backendAnswers): then nothing can, and it must fail in its bounds.
  FrameRecorder& last = FrameRecorder::make();
  OVC_StartCapture(0, 0, 0, 30, &FrameRecorder::onFrame, &last);
  if (!waitUntil([&] { return endedInAFrameOrAnError(last); }, kStartEnds)) {
    ADD_FAILURE() << "the capture after the overlap neither framed nor failed: "
                  << whereTheStartIs(stack, desktop);
  } else if (last.count() == 0) {
    if (!gnome && stack.running("portal-backend") && !backendAnswers(desktop)) {
      std::printf("xdg-desktop-portal-wlr wedged itself and answers no more; the capture "
                  "after the overlap failed as it should: %s\n",
                  lastError().c_str());
    } else {
      ADD_FAILURE() << "the capture after the overlap failed: " << whereTheStartIs(stack, desktop);
    }
  }
  OVC_StopCapture();

  for (const std::string& fault : faults) ADD_FAILURE() << fault;
  const bool askedAgain = watcher && watcher->sawDialog(1s);
  if (watcher) {
    EXPECT_FALSE(askedAgain) << "asked again: " << watcher->output();
  }
  EXPECT_TRUE(waitUntil([] { return nodesOfOurs() == 0; })) << nodesOfOurs() << " nodes left";
  EXPECT_TRUE(waitUntil([] { return sessionsOfOurs() == 0; }))
      << sessionsOfOurs() << " portal sessions left";
  // xdg-desktop-portal-gnome 43.1 cannot outlive a host that leaves while
  // its dialog is up, whatever the signal: the portal closes the host's Start
  // request, whose handler frees the dialog but leaves the session pointing
  // at it, and then the host's session, which frees it again. Its death then
  // follows from the dialog, the fault to chase.
  for (const char* process : {desktop.compositor, "pipewire", "portal", "portal-backend"}) {
    const bool dialogKilledIt = askedAgain && std::string(process) == "portal-backend";
    EXPECT_TRUE(stack.running(process))
        << process << " died"
        << (dialogKilledIt ? " after a dialog came up (see above): a host that left with it "
                             "up crashes xdg-desktop-portal-gnome 43.1"
                           : "");
  }
  std::printf("%d starts in this process, %d host processes (%d killed)\n", starts, processes,
              kills);
}

std::string nameOf(const ::testing::TestParamInfo<Desktop>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Sway, PortalStress,
                         ::testing::Values(Desktop{"sway", WaylandStackOptions::Desktop::Sway,
                                                   "sway",
                                                   "org.freedesktop.impl.portal.desktop.wlr"}),
                         nameOf);
INSTANTIATE_TEST_SUITE_P(Gnome, PortalStress,
                         ::testing::Values(Desktop{"gnome", WaylandStackOptions::Desktop::Gnome,
                                                   "mutter",
                                                   "org.freedesktop.impl.portal.desktop.gnome"}),
                         nameOf);

}  // namespace
}  // namespace ovc::portaltest
