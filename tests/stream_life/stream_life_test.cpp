// The life of a stream as every service has it: which answer each start and
// stop gets, in which order, whatever the source does meanwhile, and when the
// delegate hears of an end.

#include "platform/stream_life/stream_life.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace ovc::platform::stream_life {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 20s;

// The answers and delegate calls, in the order the service queue ran them:
// "start: ok", "stop: <message>", "delegate: <message>".
class Record {
 public:
  CompletionHandler handler(std::string name) {
    return
        [this, name](OptionalError error) { add(name + ": " + (error ? error->message : "ok")); };
  }
  void add(std::string event) {
    std::lock_guard guard(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  // Everything the queue ran before now: it is FIFO, so once a mark posted
  // now has run, nothing posted earlier is still to come.
  std::vector<std::string> settled(SerialQueue& queue) {
    queue.async([this] { add("mark"); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kDeadline,
                      [&] { return !events_.empty() && events_.back() == "mark"; });
    std::vector<std::string> events;
    events.swap(events_);
    if (!events.empty() && events.back() == "mark") events.pop_back();
    return events;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

class RecordingDelegate final : public StreamDelegate {
 public:
  explicit RecordingDelegate(Record& record) : record_(record) {}
  void streamDidStopWithError(const Stream*, const Error& error) override {
    record_.add("delegate: " + error.message);
  }

 private:
  Record& record_;
};

class NoOutput final : public StreamOutput {
  void streamDidOutputSampleBuffer(const Stream*, const std::shared_ptr<SampleBuffer>&,
                                   StreamOutputType) override {}
};

// A source the test drives by hand; it counts its begins and halts.
class ScriptedLife final : public StreamLife {
 public:
  ScriptedLife(Record& record, std::shared_ptr<SerialQueue> queue)
      : StreamLife(nullptr, StreamConfiguration{}, std::make_shared<RecordingDelegate>(record),
                   std::move(queue), [](std::string message) {
                     return Error{"test.life", 7, std::move(message)};
                   }) {}

  using StreamLife::ended;
  using StreamLife::markRunning;
  using StreamLife::output;
  using StreamLife::released;

  std::atomic<int> begins{0};
  std::atomic<int> halts{0};

 private:
  void begin() override { ++begins; }
  void halt() override { ++halts; }
};

using Events = std::vector<std::string>;

class StreamLifeTest : public ::testing::Test {
 protected:
  Events settled() { return record.settled(*queue); }

  Record record;
  std::shared_ptr<SerialQueue> queue = SerialQueue::make();
  ScriptedLife life{record, queue};
};

TEST_F(StreamLifeTest, StartsOnceAndStopsOnceTheSourceHasLetGo) {
  life.stop(record.handler("early stop"));
  life.start(record.handler("start"));
  EXPECT_EQ(life.begins, 1);
  ASSERT_TRUE(life.markRunning());
  life.start(record.handler("second start"));
  EXPECT_EQ(settled(),
            (Events{"early stop: The stream cannot stop: it was never started", "start: ok",
                    "second start: The stream was started before; a stream starts once"}));
  EXPECT_EQ(life.begins, 1);

  life.stop(record.handler("stop"));
  EXPECT_EQ(life.halts, 1);
  EXPECT_EQ(settled(), Events{});  // not before the source has let go
  life.released();
  life.stop(record.handler("later stop"));  // nothing left to halt
  EXPECT_EQ(settled(), (Events{"stop: ok", "later stop: ok"}));
  EXPECT_EQ(life.halts, 1);
}

// How a start, a stop and the source's own end meet: each handler is
// answered exactly once, and the delegate hears only of an end nobody asked for.
struct MeetingCase {
  const char* name;
  bool running;     // the source ran before the rest happened
  bool stop;        // a stop comes (and the source lets go at once)
  bool endedFirst;  // the source ends by itself before the stop
  Events events;
};
void PrintTo(const MeetingCase& c, std::ostream* os) { *os << c.name; }

class StreamLifeMeeting : public StreamLifeTest,
                          public ::testing::WithParamInterface<MeetingCase> {};

TEST_P(StreamLifeMeeting, AnswersEachHandlerOnce) {
  const MeetingCase& c = GetParam();
  life.start(record.handler("start"));
  if (c.running) {
    ASSERT_TRUE(life.markRunning());
  }
  if (c.endedFirst) life.ended(Error{"test.source", 1, "gone"});
  if (c.stop) {
    life.stop(record.handler("stop"));
    if (!c.endedFirst) life.ended(Error{"test.source", 1, "gone while stopping"});
    life.released();
  }
  life.ended(Error{"test.source", 1, "a second end"});  // only the first end counts
  EXPECT_FALSE(life.markRunning());                     // a start that is over stays over
  EXPECT_EQ(settled(), c.events);
  EXPECT_EQ(life.halts, c.stop ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StreamLifeMeeting,
    ::testing::Values(
        MeetingCase{
            "StopWhileStarting", false, true, false, {"start: gone while stopping", "stop: ok"}},
        MeetingCase{"EndWhileStarting", false, false, true, {"start: gone"}},
        MeetingCase{"EndWhileRunning", true, false, true, {"start: ok", "delegate: gone"}},
        MeetingCase{"EndWhileStopping", true, true, false, {"start: ok", "stop: ok"}},
        MeetingCase{
            "StopAfterAnEnd", true, true, true, {"start: ok", "delegate: gone", "stop: ok"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamLifeTest, AStartStoppedBeforeItsSourceRanSaysSo) {
  life.start(record.handler("start"));
  life.stop(record.handler("stop"));
  EXPECT_FALSE(life.markRunning());  // the source must not run now
  life.released();
  EXPECT_EQ(settled(), (Events{"start: The stream was stopped before it started", "stop: ok"}));
}

TEST_F(StreamLifeTest, TheOutputIsTakenBeforeTheStartOnlyAndGoesWithTheStop) {
  auto output = std::make_shared<NoOutput>();
  auto outputQueue = SerialQueue::make();
  EXPECT_FALSE(life.output().output);
  const OptionalError audio = life.addOutput(output, StreamOutputType::audio, outputQueue);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->domain, "test.life");  // the service's own misuse error
  EXPECT_EQ(audio->code, 7);
  EXPECT_FALSE(life.addOutput(output, StreamOutputType::screen, outputQueue));
  life.start(record.handler("start"));
  EXPECT_EQ(life.output().output, output);
  EXPECT_EQ(life.output().queue, outputQueue);
  EXPECT_TRUE(life.addOutput(output, StreamOutputType::screen, outputQueue));
  life.stop(record.handler("stop"));
  EXPECT_FALSE(life.output().output);  // frames already on their way are the last
}

}  // namespace
}  // namespace ovc::platform::stream_life
