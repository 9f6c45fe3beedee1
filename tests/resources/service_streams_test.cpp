// The X11 service's streams by themselves, without the library's core: a
// running stream whose last reference goes ends and lets go of everything
// without a stop; a stream stopped while it waits for a capture thread never
// sets up; one broken connection ends every stream on it; a stream on a
// moving screen never stands still; display requests
// that come together share an answer; servers that never answer hold up only
// the requests for themselves; outputs out of place are refused.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "first_display.h"
#include "painted_screen.h"
#include "platform/service/screen_capture_service.h"
#include "platform/x11/capture_threads.h"
#include "platform/x11/x11_connection.h"
#include "private_display.h"
#include "process_probe.h"
#include "wait_until.h"

namespace ovc::resources {
namespace {

using namespace x11support;
using platform::CompletionHandler;
using platform::OptionalError;

struct FrameCounter final : platform::StreamOutput {
  void streamDidOutputSampleBuffer(const platform::Stream*,
                                   const std::shared_ptr<platform::SampleBuffer>&,
                                   platform::StreamOutputType) override {
    ++frames;
  }
  std::atomic<int> frames{0};
};

struct StopRecorder final : platform::StreamDelegate {
  void streamDidStopWithError(const platform::Stream*, const platform::Error& error) override {
    std::lock_guard lock(mutex);
    errors.push_back(error.message);
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return errors;
  }
  std::mutex mutex;
  std::vector<std::string> errors;
};

// One completion handler's answer, waited for with a deadline.
class Answer {
 public:
  CompletionHandler handler() {
    return [promise = promise_](OptionalError error) { promise->set_value(std::move(error)); };
  }
  // "ok", the error's message, or "no answer" when none came in time.
  std::string wait() {
    if (future_.wait_for(kTimeout) != std::future_status::ready) return "no answer";
    const OptionalError& error = future_.get();
    return error ? error->message : "ok";
  }

 private:
  std::shared_ptr<std::promise<OptionalError>> promise_ =
      std::make_shared<std::promise<OptionalError>>();
  std::shared_future<OptionalError> future_ = promise_->get_future().share();
};

struct Running {
  std::shared_ptr<platform::Stream> stream;
  std::shared_ptr<FrameCounter> output = std::make_shared<FrameCounter>();
  std::shared_ptr<StopRecorder> delegate = std::make_shared<StopRecorder>();
};

class ServiceStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    screen_ = std::make_unique<paint::PrivateDisplay>(painted(320, 240, {"--animate"}));
    setenv("DISPLAY", screen_->name().c_str(), 1);
    display_ = firstDisplay(service(), kTimeout);
    ASSERT_TRUE(display_) << "the service offered no display";
  }

  static platform::ScreenCaptureService& service() { return platform::screenCaptureService(); }

  Running make(std::shared_ptr<const platform::Display> display,
               platform::FrameTime minimumFrameInterval = {}) {
    Running r;
    auto configuration = service().makeStreamConfiguration();
    configuration->setMinimumFrameInterval(minimumFrameInterval);
    r.stream = service().makeStream(service().makeContentFilter(std::move(display)),
                                    std::move(configuration), r.delegate);
    EXPECT_FALSE(r.stream->addStreamOutput(r.output, platform::StreamOutputType::screen,
                                           platform::SerialQueue::make()));
    return r;
  }

  // Started and delivering frames.
  Running run(platform::FrameTime minimumFrameInterval = {}) {
    Running r = make(display_, minimumFrameInterval);
    Answer started;
    r.stream->startCapture(started.handler());
    EXPECT_EQ(started.wait(), "ok");
    EXPECT_TRUE(waitUntil([&] { return r.output->frames >= 2; }));
    return r;
  }

  std::unique_ptr<paint::PrivateDisplay> screen_;
  std::shared_ptr<const platform::Display> display_;
};

TEST_F(ServiceStreams, DroppedWhileRunningItEndsAndLetsGoOfEverything) {
  const Holdings before = holdings();
  Running r = make(display_);
  Answer started;
  // Like the library's start, the handler holds the stream until it is called.
  r.stream->startCapture(
      [stream = r.stream, handler = started.handler()](OptionalError e) { handler(e); });
  ASSERT_EQ(started.wait(), "ok");
  ASSERT_TRUE(waitUntil([&] { return r.output->frames >= 3; }));

  const std::weak_ptr<platform::Stream> weak = r.stream;
  r.stream.reset();
  EXPECT_TRUE(waitUntil([&] { return weak.expired(); })) << "the capture keeps its stream";
  const bool released = waitUntil([&] {
    const Holdings h = holdings();
    return h.threads <= before.threads && h.fds == before.fds && h.sockets == before.sockets &&
           h.shmMappings == before.shmMappings;
  });
  EXPECT_TRUE(released) << "before " << before.describe() << "\nnow    " << holdings().describe();
  EXPECT_TRUE(r.delegate->taken().empty()) << "a dropped stream ends without a word";
}

TEST_F(ServiceStreams, StoppedWhileWaitingForACaptureThreadItNeverSetsUp) {
  std::vector<Running> running;
  for (unsigned i = 0; i < platform::x11::kCaptureThreads; ++i) running.push_back(run());

  // A display that is not there: had it been set up, its start would say so.
  auto missing = std::make_shared<platform::Display>(*display_);
  missing->displayID = 0xfffffff0u;
  Running waiting = make(missing);
  Answer started, stopped;
  waiting.stream->startCapture(started.handler());
  waiting.stream->stopCapture(stopped.handler());

  // A thread comes free.
  Answer first;
  running.front().stream->stopCapture(first.handler());
  EXPECT_EQ(first.wait(), "ok");

  EXPECT_EQ(started.wait(), "The stream was stopped before it started");
  EXPECT_EQ(stopped.wait(), "ok");
  EXPECT_EQ(waiting.output->frames, 0);

  for (Running& r : running) {
    Answer done;
    r.stream->stopCapture(done.handler());
    EXPECT_EQ(done.wait(), "ok");
  }
}

TEST_F(ServiceStreams, ABrokenConnectionEndsEveryStreamOnIt) {
  Running a = run();
  Running b = run();
  screen_->killServer(SIGKILL);
  for (Running* r : {&a, &b}) {
    ASSERT_TRUE(waitUntil([&] { return !r->delegate->taken().empty(); }));
    const std::string error = r->delegate->taken().front();
    EXPECT_EQ(
        error.rfind("The connection to the X server was lost (DISPLAY=" + screen_->name() + ")", 0),
        0u)
        << error;
  }
}

// Any reading of the connection takes in whatever events have come, also a
// damage notice the stream looked for a moment before and did not find. DAMAGE
// sends no second notice until the stream has looked, so a notice that went
// unseen would stop the stream for good on a screen that never stops moving.
TEST_F(ServiceStreams, AStreamOnAScreenThatKeepsMovingNeverStandsStill) {
  constexpr int kFrames = 150;
  // Events come in while the stream is between its looks at what has come; its
  // pace, out of step with the painter's, lets a look come at any moment of a
  // step.
  platform::x11::delayEventReadsForTesting(std::chrono::microseconds(500));
  Running r = run(platform::makeFrameTime(47, 1000));
  const int before = r.output->frames;
  // Each frame in turn, so that a stall shows as the one frame that never came.
  for (int i = 1; i <= kFrames; ++i) {
    if (!waitUntil([&] { return r.output->frames >= before + i; })) {
      ADD_FAILURE() << "the stream stood still after " << r.output->frames - before << " frames";
      break;
    }
  }
  platform::x11::delayEventReadsForTesting({});
  Answer stopped;
  r.stream->stopCapture(stopped.handler());
  EXPECT_EQ(stopped.wait(), "ok");
}

TEST_F(ServiceStreams, DisplayRequestsThatComeTogetherShareAnAnswer) {
  constexpr int kRequests = 200;
  std::mutex mutex;
  std::set<const platform::ShareableContent*> answers;
  std::atomic<int> answered{0};
  std::vector<std::shared_ptr<platform::ShareableContent>> kept;  // no address is reused
  for (int i = 0; i < kRequests; ++i) {
    service().getShareableContent(
        [&](std::shared_ptr<platform::ShareableContent> c, OptionalError e) {
          EXPECT_FALSE(e) << e->message;
          std::lock_guard lock(mutex);
          answers.insert(c.get());
          kept.push_back(std::move(c));
          ++answered;
        });
  }
  ASSERT_TRUE(waitUntil([&] { return answered == kRequests; }));
  std::lock_guard lock(mutex);
  // One query for the first, one or a few for all that came while it ran.
  EXPECT_LT(answers.size(), static_cast<size_t>(kRequests / 10)) << answers.size() << " queries";
}

// A server for display :N that takes connections and never answers: a
// listening abstract socket, where XCB looks first, that accepts no one.
class SilentServer {
 public:
  SilentServer() {
    for (int n = 6100; n < 7000; ++n) {
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      if (access(path.c_str(), F_OK) == 0) continue;  // a server's socket file
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path + 1, path.c_str(), path.size());
      const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
      if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(fd_, 64) == 0) {
        name_ = ":" + std::to_string(n);
        return;
      }
      close(fd_);
    }
    fd_ = -1;
  }
  ~SilentServer() { leave(); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  const std::string& name() const { return name_; }  // "" when no number was free
  // Gone: the connections it never accepted are reset.
  void leave() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string name_;
};

// The threads of this process named `name` (/proc/self/task/*/comm).
int threadsNamed(const std::string& name) {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  closedir(tasks);
  return count;
}

// Display requests for servers that never answer wait for those servers
// alone, on a few threads however many such servers there are: a request for
// a working server is answered meanwhile, and once the silent ones are gone
// each request has its answer and the threads end.
TEST_F(ServiceStreams, SilentServersHoldUpOnlyTheRequestsForThemselves) {
  const Holdings before = holdings();
  std::vector<std::unique_ptr<SilentServer>> silent;
  std::mutex mutex;
  std::vector<std::string> errors;
  const auto ask = [&](const std::string& display) {
    setenv("DISPLAY", display.c_str(), 1);
    service().getShareableContent(
        [&](std::shared_ptr<platform::ShareableContent>, OptionalError e) {
          std::lock_guard lock(mutex);
          errors.push_back(e ? e->message : "");
        });
  };
  const auto answers = [&] {
    std::lock_guard lock(mutex);
    return errors.size();
  };
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<SilentServer>());
    ASSERT_NE(silent.back()->name(), "") << "no free display number";
    ask(silent.back()->name());
  }
  ASSERT_TRUE(waitUntil([] { return threadsNamed("ovc-displays") == 3; }))
      << threadsNamed("ovc-displays") << " threads";
  ask(screen_->name());
  ASSERT_TRUE(waitUntil([&] { return answers() == 1; })) << "no answer for the working server";
  EXPECT_EQ(errors.front(), "");

  // More silent servers than threads: the rest wait for a thread.
  for (int i = 0; i < 5; ++i) {
    silent.push_back(std::make_unique<SilentServer>());
    ASSERT_NE(silent.back()->name(), "") << "no free display number";
    ask(silent.back()->name());
  }
  EXPECT_TRUE(waitUntil([] { return threadsNamed("ovc-displays") == 4; }));
  EXPECT_EQ(answers(), 1u);
  EXPECT_LE(threadsNamed("ovc-displays"), 4);

  for (auto& s : silent) s->leave();
  ASSERT_TRUE(waitUntil([&] { return answers() == 1 + silent.size(); })) << answers();
  for (size_t i = 1; i < errors.size(); ++i) {
    EXPECT_NE(errors[i].find("no X server answered"), std::string::npos) << errors[i];
  }
  EXPECT_TRUE(waitUntil([&] {
    const Holdings h = holdings();
    return h.threads <= before.threads && h.fds == before.fds && h.sockets == before.sockets;
  })) << "before: "
      << before.describe() << "\nnow:    " << holdings().describe();
}

// Each misuse of addStreamOutput is refused with its reason and changes
// nothing: the stream still takes its one screen output, and runs with it.
TEST_F(ServiceStreams, OutputsOutOfPlaceAreRefusedWithTheReason) {
  using platform::StreamOutputType;
  auto stream = service().makeStream(service().makeContentFilter(display_),
                                     service().makeStreamConfiguration(),
                                     std::make_shared<StopRecorder>());
  auto output = std::make_shared<FrameCounter>();
  auto queue = platform::SerialQueue::make();
  const auto refusal = [&](std::shared_ptr<platform::StreamOutput> o, StreamOutputType type,
                           std::shared_ptr<platform::SerialQueue> q) -> std::string {
    const OptionalError refusal = stream->addStreamOutput(std::move(o), type, std::move(q));
    return refusal ? refusal->message : "added";
  };
  EXPECT_EQ(refusal(nullptr, StreamOutputType::screen, queue),
            "A stream output needs an output and a queue");
  EXPECT_EQ(refusal(output, StreamOutputType::screen, nullptr),
            "A stream output needs an output and a queue");
  EXPECT_EQ(refusal(output, StreamOutputType::audio, queue),
            "This stream captures the screen only, no audio");
  EXPECT_EQ(refusal(output, StreamOutputType::screen, queue), "added");
  EXPECT_EQ(refusal(output, StreamOutputType::screen, queue),
            "The stream already has a screen output");

  Answer started;
  stream->startCapture(started.handler());
  ASSERT_EQ(started.wait(), "ok");
  EXPECT_TRUE(waitUntil([&] { return output->frames >= 1; }));
  Answer stopped;
  stream->stopCapture(stopped.handler());
  EXPECT_EQ(stopped.wait(), "ok");

  // A stream started without an output gets none later.
  stream = service().makeStream(service().makeContentFilter(display_),
                                service().makeStreamConfiguration(),
                                std::make_shared<StopRecorder>());
  Answer startedBare;
  stream->startCapture(startedBare.handler());
  const std::string bare = startedBare.wait();
  EXPECT_EQ(refusal(output, StreamOutputType::screen, queue),
            "A stream output is added before the stream starts")
      << "start without an output: " << bare;
}

}  // namespace
}  // namespace ovc::resources
