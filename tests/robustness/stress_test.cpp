// A seeded, bounded stress run: several host threads start, stop and query at
// random while the fake service answers every completion handler in random
// order, sometimes with an error; frames flow on every running stream; streams
// stop by themselves; some callbacks stop the capture. The state's invariants
// are checked at every observation point, and at the end: no frame reached the
// host after the stop that superseded its capture (beyond the one callback per
// stream already under way), every started stream was stopped exactly once or
// dropped after stopping by itself, none is alive, every lock was unlocked.
//
//   OVC_STRESS_SEED     the seed (printed by every run; a failure prints it too)
//   OVC_STRESS_SECONDS  how long the hosts keep going (default 20)

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "OrvantaCapture.h"
#include "capture_helpers.h"
#include "fake_service.h"
#include "log_capture.h"
#include "output/capture_output.h"
#include "state/capture_state.h"

namespace ovc::test {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

size_t threadCount() {
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (readdir(dir)) ++n;
    closedir(dir);
  }
  return n > 2 ? n - 2 : 0;  // without . and ..
}

// One global order of events, so that "after the stop returned" has a meaning.
std::atomic<uint64_t> eventClock{1};
uint64_t tick() { return eventClock.fetch_add(1); }

struct StopCall {
  uint64_t began;
  uint64_t returned;
};

struct History {
  std::mutex mutex;
  std::map<uint64_t, uint64_t> startReturned;             // token -> when its start returned
  std::vector<StopCall> stops;                            // in order of beginning
  std::vector<std::pair<uint64_t, uint64_t>> callbacks;   // token, when the callback began
  std::map<uint64_t, std::set<uint64_t>> streamsOfStart;  // token -> streams its frames came from
  std::vector<std::string> violations;

  void violation(std::string what) {
    std::lock_guard guard(mutex);
    if (violations.size() < 20) violations.push_back(std::move(what));
  }
};

History& history() {
  static auto* h = new History;
  return *h;
}

// Observation point: the invariants of the capture state, under its lock.
void checkInvariants(const char* where) {
  std::string problem;
  {
    platform::LockGuard guard(stateLock());
    const CaptureState& s = state();
    if (s.isCapturing && s.isStarting) problem = "capturing and starting at once";
    const bool anyHeld = s.stream || s.output || s.queue;
    const bool allHeld = s.stream && s.output && s.queue;
    if (anyHeld != allHeld) problem = "stream, output and queue not held together";
    if (s.isCapturing && !s.stream) problem = "capturing without a stream";
    // Every start of this test passes a non-null user pointer, with or without a callback.
    if (s.callback && !s.userData) problem = "a callback without its user pointer";
    if (s.isStarting && !s.userData) problem = "starting without the start's user pointer";
  }
  if (!problem.empty()) history().violation(std::string(where) + ": " + problem);
}

void stopAndRecord() {
  const uint64_t began = tick();
  OVC_StopCapture();
  const uint64_t returned = tick();
  std::lock_guard guard(history().mutex);
  history().stops.push_back({began, returned});
}

// The user pointer is the start's token; every 5th token's callback stops the
// capture from inside on its third frame.
std::mutex frameCountsMutex;
std::map<uint64_t, int> frameCounts;

void onFrame(int32_t width, int32_t height, const uint8_t* base, int32_t bytesPerRow,
             void* userData) {
  const auto token = reinterpret_cast<uintptr_t>(userData);
  const uint64_t at = tick();
  uint64_t stream = 0;
  if (base) std::memcpy(&stream, base + 1, sizeof stream);
  {
    std::lock_guard guard(history().mutex);
    history().callbacks.emplace_back(token, at);
    history().streamsOfStart[token].insert(stream);
  }
  if (width != 8 || height != 4 || bytesPerRow != 40 || base == nullptr || base[0] != 0x5A) {
    history().violation("a frame arrived altered");
  }
  checkInvariants("callback");
  int count;
  {
    std::lock_guard guard(frameCountsMutex);
    count = ++frameCounts[token];
  }
  if (token % 5 == 0 && count == 3) stopAndRecord();
}

// A small buffer whose first byte the callback checks.
class StressBuffer final : public platform::PixelBuffer {
 public:
  // The first byte is a marker; the next eight name the stream it was pushed to.
  explicit StressBuffer(uint64_t stream) {
    memory_.fill(0x5A);
    std::memcpy(memory_.data() + 1, &stream, sizeof stream);
  }
  int32_t lockBaseAddress(platform::PixelBufferLockFlags flags) override {
    if (flags != platform::PixelBufferLockFlags::readOnly) misused_ = true;
    ++locks_;
    return 0;
  }
  int32_t unlockBaseAddress(platform::PixelBufferLockFlags flags) override {
    if (flags != platform::PixelBufferLockFlags::readOnly) misused_ = true;
    ++unlocks_;
    return 0;
  }
  const uint8_t* baseAddress() const override { return memory_.data(); }
  size_t width() const override { return 8; }
  size_t height() const override { return 4; }
  size_t bytesPerRow() const override { return 40; }

  std::atomic<int> locks_{0};
  std::atomic<int> unlocks_{0};
  std::atomic<bool> misused_{false};

 private:
  std::array<uint8_t, 160> memory_{};
};

// What the service side decided about each stream.
struct StreamFate {
  bool started = false;          // its start was answered with success
  bool stopAnswered = false;     // a stop of it was answered
  bool stoppedByItself = false;  // it reported itself stopped
};

class Service {
 public:
  static constexpr size_t kMostHeld = 32;

  Service(uint64_t seed) : random_(seed ^ 0x5eedULL) {}

  // One random step of the service: answer something, deliver a frame, or
  // stop a stream by itself.
  void step() {
    const int action = pick(100);
    if (action < 45) {
      answerOne();
    } else if (action < 97) {
      deliverOne();
    } else {
      stopOneByItself();
    }
  }

  // Answers everything held, successfully, until the library has nothing left
  // in flight: every answered content request has become a stream, and every
  // stream is gone.
  bool drain(Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      const auto held = fakeService().pending();
      if (!held.empty()) {
        for (const auto& call : held) answer(call, /*fail=*/false);
      } else if (fakeService().streamCount() == contentServed_ && allStreamsGone()) {
        return true;
      } else {
        std::this_thread::yield();
      }
    }
    ADD_FAILURE() << "streams made " << fakeService().streamCount() << ", content served "
                  << contentServed_ << ", held " << fakeService().pending().size();
    return false;
  }

  // Checks the buffers whose frames have been handled (all of them when
  // `wait`): each was unlocked as often as locked, at most once, read-only.
  bool settleFrames(bool wait) {
    while (!inFlight_.empty()) {
      auto& [ticket, buffer] = inFlight_.front();
      if (!fakeService().waitForSample(ticket, wait ? kWaitLimit : std::chrono::milliseconds(0))) {
        return !wait;
      }
      if (buffer->locks_ != buffer->unlocks_ || buffer->locks_ > 1 || buffer->misused_) {
        history().violation("a pixel buffer locked " + std::to_string(buffer->locks_) +
                            " times, unlocked " + std::to_string(buffer->unlocks_));
      }
      inFlight_.pop_front();
    }
    return true;
  }

  size_t framesPushed = 0;
  std::map<size_t, StreamFate> fates;

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  // Answers one held call, chosen at random; one in eight fails.
  // The oldest calls are answered too once too many are held: hosts that start
  // faster than the service answers would otherwise pile up streams (each with
  // a queue thread) until the machine runs out of threads.
  void answerOne() {
    const auto held = fakeService().pending();
    if (held.empty()) return;
    answer(held[static_cast<size_t>(pick(static_cast<int>(held.size())))], pick(100) < 12);
    for (size_t i = 0; i + kMostHeld < held.size(); ++i) answer(held[i], pick(100) < 12);
  }

  // Answers a held call, unless it has been answered already.
  void answer(const FakeService::Pending& chosen, bool fail) {
    const platform::Error error{"com.orvanta.test.Stress", pick(5) + 1, "scripted failure"};
    const platform::OptionalError outcome = fail ? platform::OptionalError(error) : std::nullopt;
    switch (chosen.operation) {
      case Operation::content: {
        const bool neither = fail && pick(2) == 0;
        const platform::OptionalError contentError = neither ? std::nullopt : outcome;
        if (!fakeService().release(chosen.id, ContentReply{!neither, contentError})) return;
        if (!fail) ++contentServed_;  // each becomes one stream
        break;
      }
      case Operation::start:
        if (!fakeService().release(chosen.id, outcome)) return;
        if (!fail) fates[*chosen.stream].started = true;
        break;
      case Operation::stop:
        if (!fakeService().release(chosen.id, outcome)) return;
        fates[*chosen.stream].stopAnswered = true;
        break;
      case Operation::list:  // never held by this run
        return;
    }
  }

  std::vector<size_t> running() const {
    std::vector<size_t> result;
    for (const auto& [index, fate] : fates) {
      if (fate.started && !fate.stopAnswered && !fate.stoppedByItself) result.push_back(index);
    }
    return result;
  }

  void deliverOne() {
    const auto streams = running();
    if (streams.empty()) return;
    const size_t index = streams[static_cast<size_t>(pick(static_cast<int>(streams.size())))];
    auto buffer = std::make_shared<StressBuffer>(index);
    if (auto ticket = fakeService().pushFrame(index, buffer)) {
      inFlight_.emplace_back(*ticket, std::move(buffer));
      if (++framesPushed % 1024 == 0) settleFrames(false);
    }
  }

  void stopOneByItself() {
    const auto streams = running();
    if (streams.empty()) return;
    const size_t index = streams[static_cast<size_t>(pick(static_cast<int>(streams.size())))];
    if (fakeService().stopWithError(index, {"com.orvanta.test.Stress", 99, "display went away"})) {
      fates[index].stoppedByItself = true;
    }
  }

  bool allStreamsGone() const {
    for (size_t i = 0; i < fakeService().streamCount(); ++i) {
      if (fakeService().stream(i).alive) return false;
    }
    return true;
  }

  std::mt19937_64 random_;
  size_t contentServed_ = 0;
  std::deque<std::pair<uint64_t, std::shared_ptr<StressBuffer>>> inFlight_;
};

int32_t randomArgument(std::mt19937_64& random) {
  static const int32_t extremes[] = {INT32_MIN, -1, 0, 1, 2, 3, 30, 60, 1280, INT32_MAX};
  return extremes[std::uniform_int_distribution<size_t>(0, std::size(extremes) - 1)(random)];
}

void host(uint64_t seed, int index, Clock::time_point end, std::atomic<uint64_t>& nextToken) {
  std::mt19937_64 random(seed * 31 + static_cast<uint64_t>(index));
  std::uniform_int_distribution<int> percent(0, 99);
  while (Clock::now() < end) {
    const int action = percent(random);
    if (action < 35) {
      const uint64_t token = nextToken.fetch_add(1);
      const bool withCallback = percent(random) < 90;
      OVC_StartCapture(randomArgument(random), randomArgument(random), randomArgument(random),
                       randomArgument(random), withCallback ? &onFrame : nullptr,
                       reinterpret_cast<void*>(static_cast<uintptr_t>(token)));
      const uint64_t returned = tick();
      std::lock_guard guard(history().mutex);
      history().startReturned[token] = returned;
    } else if (action < 55) {
      stopAndRecord();
    } else if (action < 80) {
      OVC_IsCapturing();
    } else {
      std::free(const_cast<char*>(OVC_GetLastError()));
    }
    checkInvariants("host");
    // Think time, so that the service keeps up with the hosts' starts.
    std::this_thread::sleep_for(std::chrono::microseconds(percent(random) * 10));
  }
}

// Fails the run (with its seed) if it is still going long after it should have ended.
class Watchdog {
 public:
  Watchdog(uint64_t seed, std::chrono::seconds limit)
      : thread_([this, seed, limit] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "stress: no progress (deadlock?) with OVC_STRESS_SEED=%llu\n",
                         static_cast<unsigned long long>(seed));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard guard(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

TEST(Stress, RandomHostsAgainstARandomService) {
  const uint64_t seed = envNumber("OVC_STRESS_SEED", std::random_device{}());
  const uint64_t seconds = envNumber("OVC_STRESS_SECONDS", 20);
  std::printf("stress: OVC_STRESS_SEED=%llu OVC_STRESS_SECONDS=%llu\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seconds));
  SCOPED_TRACE("OVC_STRESS_SEED=" + std::to_string(seed));
  Watchdog watchdog(seed, std::chrono::seconds(seconds + 120));

  // Keeps thousands of lines off stderr.
  x11support::LogCapture log(x11support::LogCapture::Replay::whenAsked);
  FakeService& fake = fakeService();
  fake.hold(Operation::content);
  fake.hold(Operation::start);
  fake.hold(Operation::stop);

  Service service(seed);
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::atomic<uint64_t> nextToken{1};
  std::vector<std::thread> hosts;
  for (int i = 0; i < 4; ++i) hosts.emplace_back(host, seed, i, end, std::ref(nextToken));
  size_t mostThreads = 0;
  for (uint64_t steps = 0; Clock::now() < end; ++steps) {
    service.step();
    if (steps % 4096 == 0) mostThreads = std::max(mostThreads, threadCount());
  }
  for (auto& t : hosts) t.join();

  // Wind down: one last stop, then answer everything until nothing is held.
  stopAndRecord();
  ASSERT_TRUE(service.settleFrames(true)) << "a frame was never handled";
  ASSERT_TRUE(service.drain(Clock::now() + std::chrono::seconds(60)))
      << "the library did not come to rest";

  for (size_t i = 0; i < fake.streamCount(); ++i) {
    ASSERT_TRUE(fake.waitForStreamGone(i)) << "stream " << i << " is still alive";
    const StreamRecord record = fake.stream(i);
    const StreamFate fate = service.fates[i];
    EXPECT_LE(record.stopCalls, 1u) << "stream " << i;
    if (!fate.started) {
      EXPECT_EQ(record.stopCalls, 0u) << "stream " << i << " never ran";
    }
    if (fate.started && !fate.stoppedByItself) {
      EXPECT_EQ(record.stopCalls, 1u) << "running stream " << i << " was never stopped";
    }
  }

  // Frames after the stop that superseded their start: at most one per start
  // (its stream's callback that had already read the state).
  History& h = history();
  std::lock_guard guard(h.mutex);
  std::sort(h.stops.begin(), h.stops.end(),
            [](const StopCall& a, const StopCall& b) { return a.began < b.began; });
  std::map<uint64_t, int> late;
  for (const auto& [token, at] : h.callbacks) {
    const uint64_t started = h.startReturned.at(token);
    const auto stop = std::upper_bound(
        h.stops.begin(), h.stops.end(), started,
        [](uint64_t when, const StopCall& call) { return when < call.began; });
    if (stop != h.stops.end() && stop->returned < at) ++late[token];
  }
  for (const auto& [token, count] : late) EXPECT_LE(count, 1) << "start " << token;
  // A start makes one stream: frames of any other stream never reach its callback.
  for (const auto& [token, streams] : h.streamsOfStart) {
    EXPECT_EQ(streams.size(), 1u) << "start " << token << " got frames of several streams";
  }
  EXPECT_TRUE(h.violations.empty()) << ::testing::PrintToString(h.violations);

  const StateSnapshot s = stateSnapshot();
  EXPECT_FALSE(s.isCapturing || s.isStarting || s.stream || s.callback);
  std::printf(
      "stress: %zu streams, %zu frames pushed, %zu callbacks, %zu stops, at most %zu threads\n",
      fake.streamCount(), service.framesPushed, h.callbacks.size(), h.stops.size(), mostThreads);
}

}  // namespace
}  // namespace ovc::test
