/*
 * Plays the screen capture service for tests, which choose what the library's requests get and can
 * read back what it did. Requests and stream calls are logged under one mutex, then either
 * answered on a single answer thread or kept as held calls until a test releases them by id.
 * Streams and configurations are known by their index, which is also the number after # in the
 * call log. Samples take another path: they run on the serial queue given with the stream's
 * output, and a ticket tells when the output is done with one. Live streams and configurations
 * keep using their index, so reset() must wait until they are gone.
 */
#include "fake_service.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace ovc::test {

using platform::CompletionHandler;
using platform::ContentFilter;
using platform::Display;
using platform::Error;
using platform::OptionalError;
using platform::SampleBuffer;
using platform::SerialQueue;
using platform::Stream;
using platform::StreamConfiguration;
using platform::StreamDelegate;
using platform::StreamOutput;
using platform::StreamOutputType;

namespace {

// Marks a stream whose configuration was not made by this fake, so that there is no list of setter
// calls to look up.
constexpr size_t kNone = std::numeric_limits<size_t>::max();

// The thread the fake answers on: one FIFO, like a service's own callback thread.
// The thread holds the queue's state, so the object may go at any time.
class AnswerThread {
 public:
  // The thread is detached and nothing joins it, so it gets its own reference to the state rather
  // than a pointer to this object.
  AnswerThread() : state_(std::make_shared<State>()) {
    std::thread([state = state_] { run(*state); }).detach();
  }
  // Returns without waiting for the thread. Answers already posted still run after this, because
  // run() leaves only when the queue is empty.
  ~AnswerThread() {
    {
      std::lock_guard guard(state_->mutex);
      state_->closed = true;
    }
    state_->wake.notify_one();
  }
  AnswerThread(const AnswerThread&) = delete;
  AnswerThread& operator=(const AnswerThread&) = delete;

  void post(std::function<void()> work) {
    {
      std::lock_guard guard(state_->mutex);
      state_->items.push_back(std::move(work));
      // Counted under the same lock as the push, so a reader of activity() cannot see an item that
      // is missing from the count.
      ++state_->posted;
    }
    state_->wake.notify_one();
  }

  // Answers posted so far, and whether none waits or runs.
  std::pair<uint64_t, bool> activity() const {
    std::lock_guard guard(state_->mutex);
    return {state_->posted, state_->items.empty() && !state_->running};
  }

 private:
  // Shared by the owner and the thread; `mutex` guards the other fields. `posted` only grows, so
  // two equal readings mean that nothing was posted between them.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> items;
    bool closed = false;
    bool running = false;
    uint64_t posted = 0;
  };

  // Holds the lock except while an item runs and is destroyed, so an answer may itself post
  // another one without a deadlock.
  static void run(State& state) {
    std::unique_lock lock(state.mutex);
    for (;;) {
      // Both conditions wake the thread, but closing alone does not end it: with two items left at
      // the close, the loop runs both and returns on the third pass.
      state.wake.wait(lock, [&] { return state.closed || !state.items.empty(); });
      if (state.items.empty()) return;
      std::function<void()> item = std::move(state.items.front());
      state.items.pop_front();
      // Set before the lock is dropped. Without it the queue would look empty, and thus idle,
      // while the last popped item is still running.
      state.running = true;
      lock.unlock();
      item();
      item = nullptr;  // whatever the answer held (a stream, say) goes here, unlocked
      lock.lock();
      state.running = false;
    }
  }

  std::shared_ptr<State> state_;
};

std::string describeType(StreamOutputType type) {
  return std::to_string(static_cast<intptr_t>(type));
}

std::string boolText(bool value) { return value ? "true" : "false"; }

class FakeStream;

}  // namespace

// `mutex` guards the fields here except `answers`, which has a lock of its own. Answers are posted
// after `mutex` is released, and handlers run without it, so they may call back into the fake.
struct FakeService::Impl {
  mutable std::mutex mutex;
  std::condition_variable changed;

  std::vector<Display> displays = FakeService::defaultDisplays();
  ContentReply contentReply;
  platform::OptionalError outputRefusal;
  bool makeStreamFails = false;
  OptionalError startError;
  OptionalError stopError;
  // Indexed by the numeric value of Operation, so those values must stay within 0 to 3; a new
  // operation needs a larger array.
  bool held[4] = {false, false, false, false};
  bool listGrantedOnly = false;

  // A call waiting for release(). Which of the two handlers is set follows from the operation:
  // contentHandler for content and list, completionHandler for start and stop.
  struct HeldCall {
    Pending pending;
    ContentHandler contentHandler;
    CompletionHandler completionHandler;
  };
  std::deque<HeldCall> heldCalls;
  // Starts at 1, so 0 as `newerThan` in waitForPending() matches any held call. reset() does not
  // rewind it, which keeps old ids from matching new calls.
  uint64_t nextPendingId = 1;

  // Holds the stream and its delegate weakly, so the fake's bookkeeping does not prolong their
  // lives and a test can observe when the library lets go.
  struct StreamEntry {
    StreamRecord record;
    // An index rather than a copy of the calls: setters used after the stream was made still show
    // up in what stream() returns.
    size_t configuration = kNone;
    std::weak_ptr<FakeStream> stream;
    std::weak_ptr<StreamDelegate> delegate;
  };
  std::vector<StreamEntry> streams;
  std::vector<std::vector<std::string>> configurations;
  std::vector<std::string> calls;
  size_t contentRequests = 0;

  // The next ticket to hand out. Together with `handledTickets` it tells whether samples are
  // outstanding, so the two must be changed in step; reset() leaves both alone.
  uint64_t nextTicket = 1;
  std::unordered_set<uint64_t> handledTickets;

  AnswerThread answers;

  // Under `mutex`.
  std::shared_ptr<platform::ShareableContent> makeContent() const {
    std::vector<std::shared_ptr<const Display>> list;
    // Each display is copied, so content already handed out keeps its values when a test changes
    // the displays later.
    for (const Display& d : displays) list.push_back(std::make_shared<const Display>(d));
    return std::make_shared<platform::ShareableContent>(std::move(list));
  }

  // Error and content are independent: a reply can carry both, either or neither. Without
  // `withContent` the handler gets a null content, whatever displays are set.
  void answerContent(ContentHandler handler, const ContentReply& reply,
                     std::shared_ptr<platform::ShareableContent> content) {
    answers.post([handler = std::move(handler), error = reply.error,
                  content = reply.withContent ? std::move(content) : nullptr]() mutable {
      handler(std::move(content), std::move(error));
    });
  }

  void answerCompletion(CompletionHandler handler, OptionalError error) {
    answers.post([handler = std::move(handler), error = std::move(error)]() mutable {
      handler(std::move(error));
    });
  }

  // A request for the display list, of a start or for listing: answered now
  // (on the fake's thread) or held.
  void requestContent(Operation operation, ContentHandler handler) {
    ContentReply reply;
    std::shared_ptr<platform::ShareableContent> content;
    bool hold = false;
    {
      std::lock_guard guard(mutex);
      // Only a content request raises the counter; a listing appears in the call log alone.
      if (operation == Operation::content) {
        ++contentRequests;
        calls.push_back("getShareableContent");
      } else {
        calls.push_back("listDisplays");
      }
      // Decided under the same lock that queues the call, so a concurrent hold() or releaseAll()
      // cannot slip in between the decision and the queueing.
      hold = held[static_cast<int>(operation)];
      if (hold) {
        heldCalls.push_back({{nextPendingId++, operation, std::nullopt}, std::move(handler), {}});
      } else {
        // Copied now, so a later setContentReply() does not change this answer. A held call skips
        // this and reads the settings when it is released.
        reply = contentReply;
        content = makeContent();
      }
    }
    changed.notify_all();
    if (!hold) answerContent(std::move(handler), reply, std::move(content));
  }

  // A start or stop call of a stream: answered now (on the fake's thread) or held.
  void streamOperation(Operation operation, size_t index, CompletionHandler handler) {
    OptionalError error;
    bool hold = false;
    {
      std::lock_guard guard(mutex);
      // This reference is good only under the lock, since makeStream() may grow the vector and
      // move its entries.
      StreamRecord& record = streams[index].record;
      if (operation == Operation::start) {
        ++record.startCalls;
        calls.push_back("startCapture #" + std::to_string(index));
        // Used for an immediate answer only. A held call drops this value, and release() reads the
        // setting again.
        error = startError;
      } else {
        ++record.stopCalls;
        calls.push_back("stopCapture #" + std::to_string(index));
        error = stopError;
      }
      hold = held[static_cast<int>(operation)];
      if (hold) {
        heldCalls.push_back({{nextPendingId++, operation, index}, {}, std::move(handler)});
      }
    }
    changed.notify_all();
    if (!hold) answerCompletion(std::move(handler), std::move(error));
  }

  // Called from the stream's destructor and takes `mutex`, which is not recursive. So the last
  // reference to a stream must not be dropped while that mutex is held.
  void streamDestroyed(size_t index) {
    {
      std::lock_guard guard(mutex);
      streams[index].record.alive = false;
    }
    changed.notify_all();
  }

  void sampleHandled(uint64_t ticket) {
    {
      std::lock_guard guard(mutex);
      handledTickets.insert(ticket);
    }
    changed.notify_all();
  }

  // The outer optional says whether the test gave an answer at all. A given but empty error means
  // success and overrides a configured one: with startError set, releasing a start with an empty
  // OptionalError still answers it without an error.
  bool release(uint64_t id, std::optional<ContentReply> contentReplyGiven,
               std::optional<OptionalError> errorGiven) {
    std::optional<HeldCall> call;
    ContentReply reply;
    OptionalError error;
    std::shared_ptr<platform::ShareableContent> content;
    {
      std::lock_guard guard(mutex);
      auto it = std::find_if(heldCalls.begin(), heldCalls.end(),
                             [&](const HeldCall& c) { return c.pending.id == id; });
      // The id is unknown or its call was answered before.
      if (it == heldCalls.end()) return false;
      // Taken out of the queue under the lock, so of two threads releasing the same id only one
      // finds the call and its handler runs once.
      call.emplace(std::move(*it));
      heldCalls.erase(it);
      switch (call->pending.operation) {
        case Operation::content:
        case Operation::list:
          reply = contentReplyGiven.value_or(contentReply);
          // Built at release time: displays set while the call was held are the ones it reports.
          content = makeContent();
          break;
        case Operation::start: error = errorGiven.value_or(startError); break;
        case Operation::stop: error = errorGiven.value_or(stopError); break;
      }
    }
    changed.notify_all();
    if (call->pending.operation == Operation::content ||
        call->pending.operation == Operation::list) {
      answerContent(std::move(call->contentHandler), reply, std::move(content));
    } else {
      answerCompletion(std::move(call->completionHandler), std::move(error));
    }
    return true;
  }

  // The predicate runs with `mutex` held, so it must read the fields directly; a public method
  // that locks would deadlock. On a timeout the result is the predicate's last value.
  template <class Predicate>
  bool waitFor(std::chrono::milliseconds limit, Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, predicate);
  }
};

namespace {

// Logs the setter calls in order and then passes them to the base class, so the configuration
// still holds the values it was given.
class FakeConfiguration final : public StreamConfiguration {
 public:
  FakeConfiguration(FakeService::Impl& impl, size_t index) : impl_(impl), index_(index) {}
  size_t index() const { return index_; }

  void setWidth(int64_t width) override {
    note("setWidth " + std::to_string(width));
    StreamConfiguration::setWidth(width);
  }
  void setHeight(int64_t height) override {
    note("setHeight " + std::to_string(height));
    StreamConfiguration::setHeight(height);
  }
  void setPixelFormat(uint32_t format) override {
    // Needs 11 bytes: "0x", eight hex digits and the terminator. A format of 255 is logged as
    // 0x000000FF.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(format));
    note(std::string("setPixelFormat ") + text);
    StreamConfiguration::setPixelFormat(format);
  }
  // Logged as value/timescale without reducing it: value 2 and timescale 120 give "2/120", not
  // "1/60".
  void setMinimumFrameInterval(platform::FrameTime interval) override {
    note("setMinimumFrameInterval " + std::to_string(interval.value) + "/" +
         std::to_string(interval.timescale));
    StreamConfiguration::setMinimumFrameInterval(interval);
  }
  void setQueueDepth(int64_t depth) override {
    note("setQueueDepth " + std::to_string(depth));
    StreamConfiguration::setQueueDepth(depth);
  }
  void setCapturesAudio(bool captures) override {
    note("setCapturesAudio " + boolText(captures));
    StreamConfiguration::setCapturesAudio(captures);
  }
  void setShowsCursor(bool shows) override {
    note("setShowsCursor " + boolText(shows));
    StreamConfiguration::setShowsCursor(shows);
  }

 private:
  // Wakes no waiter, because none of the waits looks at configurations. The lock is released
  // before the base setter runs.
  void note(std::string call) {
    std::lock_guard guard(impl_.mutex);
    impl_.configurations[index_].push_back(std::move(call));
  }

  FakeService::Impl& impl_;
  const size_t index_;
};

class FakeStream final : public Stream {
 public:
  FakeStream(FakeService::Impl& impl, size_t index, std::shared_ptr<ContentFilter> filter,
             std::shared_ptr<StreamConfiguration> configuration,
             std::shared_ptr<StreamDelegate> delegate)
      : delegate(std::move(delegate)),
        impl_(impl),
        index_(index),
        filter_(std::move(filter)),
        configuration_(std::move(configuration)) {}

  // This body runs before the members are destroyed, so waitForStreamGone() can return just before
  // the stream drops its delegate, output and queue.
  ~FakeStream() override { impl_.streamDestroyed(index_); }

  OptionalError addStreamOutput(std::shared_ptr<StreamOutput> added, StreamOutputType type,
                                std::shared_ptr<SerialQueue> addedQueue) override {
    OptionalError refusal;
    {
      std::lock_guard guard(impl_.mutex);
      AddedOutput record;
      // The cast yields the address of the whole object, not of its StreamOutput part, so a test
      // can compare identities even when its own pointer is to another base.
      record.output = dynamic_cast<const void*>(added.get());
      record.type = type;
      record.hasQueue = addedQueue != nullptr;
      // Recorded before the refusal is considered, so a test sees the refused attempts too.
      impl_.streams[index_].record.outputs.push_back(record);
      impl_.calls.push_back("addStreamOutput #" + std::to_string(index_) + " type=" +
                            describeType(type) + " queue=" + (addedQueue ? "yes" : "none"));
      refusal = impl_.outputRefusal;
      // Samples go to the first output that is accepted. A further one is recorded and reported as
      // accepted but receives nothing.
      if (!refusal && !output) {
        output = std::move(added);
        queue = std::move(addedQueue);
      }
    }
    impl_.changed.notify_all();
    return refusal;
  }

  void startCapture(CompletionHandler handler) override {
    impl_.streamOperation(Operation::start, index_, std::move(handler));
  }
  void stopCapture(CompletionHandler handler) override {
    impl_.streamOperation(Operation::stop, index_, std::move(handler));
  }

  // A stream holds its delegate, its output and the output's queue, as a real
  // one does. The output and queue are set and read under impl_.mutex.
  const std::shared_ptr<StreamDelegate> delegate;
  std::shared_ptr<StreamOutput> output;
  std::shared_ptr<SerialQueue> queue;

 private:
  FakeService::Impl& impl_;
  const size_t index_;
  // Held only to keep the filter and configuration alive as long as the stream.
  const std::shared_ptr<ContentFilter> filter_;
  const std::shared_ptr<StreamConfiguration> configuration_;
};

}  // namespace

FakeService::FakeService() : impl_(std::make_unique<Impl>()) {}

// The answer thread and the rest are read under separate locks, one after the other, so `idle` is
// not a picture of a single instant. Comparing `posted` across two calls shows whether answers
// were added in between.
FakeService::Activity FakeService::activity() const {
  const auto [posted, answersIdle] = impl_->answers.activity();
  std::lock_guard guard(impl_->mutex);
  // Tickets start at 1, so after three pushes nextTicket is 4, and the samples are done when three
  // are handled: 3 + 1 == 4.
  bool idle = answersIdle && impl_->heldCalls.empty() &&
              impl_->handledTickets.size() + 1 == impl_->nextTicket;
  for (const auto& entry : impl_->streams) idle = idle && entry.stream.expired();
  return {posted, idle};
}

void FakeService::releaseAll() {
  std::vector<uint64_t> held;
  {
    std::lock_guard guard(impl_->mutex);
    // Holding is switched off first, so calls that the released handlers go on to make are
    // answered at once instead of being held again.
    for (bool& operation : impl_->held) operation = false;
    // The ids are copied because release() locks the mutex itself and erases from this queue. An
    // id that another thread releases meanwhile just yields false below.
    for (const auto& call : impl_->heldCalls) held.push_back(call.pending.id);
  }
  for (const uint64_t id : held) release(id);
}

// Restores settings and clears the logs, but not the held calls, pending ids or tickets. Answer or
// release the held calls first, for instance with releaseAll().
void FakeService::reset() {
  std::lock_guard guard(impl_->mutex);
  impl_->displays = defaultDisplays();
  impl_->contentReply = {};
  impl_->outputRefusal.reset();
  impl_->makeStreamFails = false;
  impl_->startError.reset();
  impl_->stopError.reset();
  for (bool& operation : impl_->held) operation = false;
  impl_->listGrantedOnly = false;
  // The entries hold weak pointers, so clearing them here cannot run a stream's destructor, which
  // would lock this mutex again.
  impl_->streams.clear();
  impl_->configurations.clear();
  impl_->calls.clear();
  impl_->contentRequests = 0;
}
FakeService::~FakeService() = default;

std::vector<Display> FakeService::defaultDisplays() {
  Display first;
  first.displayID = 1;
  first.width = 1920;
  first.height = 1080;
  first.name = "Virtual-1";
  first.isPrimary = true;
  Display second;
  second.displayID = 2;
  second.width = 2880;
  second.height = 1800;
  second.name = "Virtual-2";
  // Equal to the first display's width, so the two displays have different origins.
  second.originX = 1920;
  return {first, second};
}

void FakeService::setDisplays(std::vector<Display> displays) {
  std::lock_guard guard(impl_->mutex);
  impl_->displays = std::move(displays);
}

void FakeService::setContentReply(ContentReply reply) {
  std::lock_guard guard(impl_->mutex);
  impl_->contentReply = std::move(reply);
}

void FakeService::setOutputRefusal(platform::OptionalError refusal) {
  std::lock_guard guard(impl_->mutex);
  impl_->outputRefusal = std::move(refusal);
}

void FakeService::setMakeStreamFails(bool fails) {
  std::lock_guard guard(impl_->mutex);
  impl_->makeStreamFails = fails;
}

// Stays in force for later starts until it is changed or reset; an empty error means success.
void FakeService::setStartError(OptionalError error) {
  std::lock_guard guard(impl_->mutex);
  impl_->startError = std::move(error);
}

void FakeService::setStopError(OptionalError error) {
  std::lock_guard guard(impl_->mutex);
  impl_->stopError = std::move(error);
}

void FakeService::setListGrantedOnly(bool grantedOnly) {
  std::lock_guard guard(impl_->mutex);
  impl_->listGrantedOnly = grantedOnly;
}

// Affects calls made from now on. Switching a hold off leaves the calls already held waiting for
// release().
void FakeService::hold(Operation operation, bool held) {
  std::lock_guard guard(impl_->mutex);
  impl_->held[static_cast<int>(operation)] = held;
}

// Finds the oldest matching call and leaves it held. Passing the id of a call seen before as
// `newerThan` skips it and waits for a later one, which tells a second stop from the first.
std::optional<FakeService::Pending> FakeService::waitForPending(Operation operation,
                                                                std::optional<size_t> stream,
                                                                uint64_t newerThan,
                                                                std::chrono::milliseconds limit) {
  std::optional<Pending> found;
  impl_->waitFor(limit, [&] {
    for (const auto& call : impl_->heldCalls) {
      // Content and list calls carry no stream, so naming one for them matches nothing and the
      // wait runs to its limit.
      if (call.pending.operation == operation && (!stream || call.pending.stream == stream) &&
          call.pending.id > newerThan) {
        found = call.pending;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<FakeService::Pending> FakeService::pending() const {
  std::lock_guard guard(impl_->mutex);
  std::vector<Pending> result;
  for (const auto& call : impl_->heldCalls) result.push_back(call.pending);
  return result;
}

bool FakeService::release(uint64_t id) { return impl_->release(id, std::nullopt, std::nullopt); }

bool FakeService::release(uint64_t id, ContentReply reply) {
  return impl_->release(id, std::move(reply), std::nullopt);
}

bool FakeService::release(uint64_t id, OptionalError error) {
  return impl_->release(id, std::nullopt, std::move(error));
}

std::optional<uint64_t> FakeService::pushSample(size_t index, std::shared_ptr<SampleBuffer> sample,
                                                StreamOutputType type) {
  // Declared before the lock: if the library let go of the stream meanwhile,
  // its last reference goes here, after the lock is released.
  std::shared_ptr<FakeStream> stream;
  std::shared_ptr<StreamOutput> output;
  std::shared_ptr<SerialQueue> queue;
  uint64_t ticket = 0;
  {
    std::lock_guard guard(impl_->mutex);
    // Nothing is sent when the index is out of range, the stream is gone or no output was
    // accepted.
    if (index >= impl_->streams.size()) return std::nullopt;
    stream = impl_->streams[index].stream.lock();
    if (!stream || !stream->output) return std::nullopt;
    output = stream->output;
    queue = stream->queue;
    // Taken after the checks: a ticket for a sample that is not sent would stay unhandled and keep
    // activity() from reporting idle.
    ticket = impl_->nextTicket++;
  }
  Impl* impl = impl_.get();
  // A plain address, so that a queued sample does not keep the stream alive. The stream may be
  // gone when the block runs, so an output should only compare it.
  const Stream* sender = stream.get();
  queue->async([impl, output = std::move(output), sample = std::move(sample), type, sender,
                ticket]() mutable {
    output->streamDidOutputSampleBuffer(sender, sample, type);
    // Let go of everything before saying so: a test may then count references.
    sample.reset();
    output.reset();
    impl->sampleHandled(ticket);
  });
  return ticket;
}

std::optional<uint64_t> FakeService::pushFrame(size_t stream,
                                               std::shared_ptr<platform::PixelBuffer> buffer) {
  return pushSample(stream, std::make_shared<SampleBuffer>(true, std::move(buffer)));
}

bool FakeService::waitForSample(uint64_t ticket, std::chrono::milliseconds limit) {
  // Handled tickets stay in the set, so waiting for a sample that is already done returns at once.
  return impl_->waitFor(limit, [&] { return impl_->handledTickets.count(ticket) > 0; });
}

// False means either that nothing was sent or that the output did not finish in time; in the
// second case the frame may still be delivered later.
bool FakeService::deliverFrame(size_t stream, std::shared_ptr<platform::PixelBuffer> buffer,
                               std::chrono::milliseconds limit) {
  const auto ticket = pushFrame(stream, std::move(buffer));
  return ticket && waitForSample(*ticket, limit);
}

bool FakeService::deliverSample(size_t stream, std::shared_ptr<SampleBuffer> sample,
                                StreamOutputType type, std::chrono::milliseconds limit) {
  const auto ticket = pushSample(stream, std::move(sample), type);
  return ticket && waitForSample(*ticket, limit);
}

// True means the end was posted, not that the delegate has heard of it. The call goes through the
// answer thread, so it stays in order with the other answers, and it holds the delegate until
// then.
bool FakeService::stopWithError(size_t index, Error error) {
  std::shared_ptr<FakeStream> stream;  // before the lock, as in pushSample
  std::shared_ptr<StreamDelegate> delegate;
  {
    std::lock_guard guard(impl_->mutex);
    if (index >= impl_->streams.size()) return false;
    stream = impl_->streams[index].stream.lock();
    if (!stream || !stream->delegate) return false;
    delegate = stream->delegate;
  }
  const Stream* sender = stream.get();
  impl_->answers.post([delegate = std::move(delegate), sender, error = std::move(error)] {
    delegate->streamDidStopWithError(sender, error);
  });
  return true;
}

std::vector<std::string> FakeService::calls() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->calls;
}

size_t FakeService::contentRequests() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->contentRequests;
}

size_t FakeService::streamCount() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->streams.size();
}

// Returns a copy, with the setter calls logged up to now filled in. An index out of range throws,
// unlike in the push methods.
StreamRecord FakeService::stream(size_t index) const {
  std::lock_guard guard(impl_->mutex);
  const Impl::StreamEntry& entry = impl_->streams.at(index);
  StreamRecord record = entry.record;
  if (entry.configuration != kNone)
    record.configuration = impl_->configurations[entry.configuration];
  return record;
}

// Null once the delegate is gone. The caller's copy keeps it alive, so drop it before checking
// that the library let go.
std::shared_ptr<StreamDelegate> FakeService::delegateOf(size_t index) const {
  std::lock_guard guard(impl_->mutex);
  return impl_->streams.at(index).delegate.lock();
}

bool FakeService::waitForStreams(size_t count, std::chrono::milliseconds limit) {
  return impl_->waitFor(limit, [&] { return impl_->streams.size() >= count; });
}

// `count` is the total since the stream was made, not the number of further stops. A stream that
// does not exist yet is simply waited for.
bool FakeService::waitForStopCalls(size_t index, size_t count, std::chrono::milliseconds limit) {
  return impl_->waitFor(limit, [&] {
    return index < impl_->streams.size() && impl_->streams[index].record.stopCalls >= count;
  });
}

bool FakeService::waitForStreamGone(size_t index, std::chrono::milliseconds limit) {
  return impl_->waitFor(
      limit, [&] { return index < impl_->streams.size() && !impl_->streams[index].record.alive; });
}

void FakeService::getShareableContent(ContentHandler handler) {
  impl_->requestContent(Operation::content, std::move(handler));
}

void FakeService::listDisplays(DisplayListHandler handler) {
  bool grantedOnly = false;
  {
    std::lock_guard guard(impl_->mutex);
    // Read when the listing is requested, whereas a held listing takes its displays at release.
    // The lock must be dropped first, because requestContent() takes it.
    grantedOnly = impl_->listGrantedOnly;
  }
  impl_->requestContent(Operation::list, [handler = std::move(handler), grantedOnly](
                                             std::shared_ptr<platform::ShareableContent> content,
                                             OptionalError error) {
    platform::DisplayList list;
    // Without content the list stays empty, and the handler is still called with whatever error
    // came.
    if (content) list.displays = content->displays();
    list.grantedOnly = grantedOnly;
    handler(std::move(list), std::move(error));
  });
}

std::shared_ptr<ContentFilter> FakeService::makeContentFilter(
    std::shared_ptr<const Display> display) {
  {
    std::lock_guard guard(impl_->mutex);
    impl_->calls.push_back("makeContentFilter display=" +
                           (display ? std::to_string(display->displayID) : std::string("none")));
  }
  impl_->changed.notify_all();
  return std::make_shared<ContentFilter>(std::move(display));
}

std::shared_ptr<StreamConfiguration> FakeService::makeStreamConfiguration() {
  size_t index = 0;
  {
    std::lock_guard guard(impl_->mutex);
    index = impl_->configurations.size();
    // The row is added under the same lock that read the index, so two threads making
    // configurations cannot share one.
    impl_->configurations.emplace_back();
    impl_->calls.push_back("makeStreamConfiguration #" + std::to_string(index));
  }
  impl_->changed.notify_all();
  return std::make_shared<FakeConfiguration>(*impl_, index);
}

std::shared_ptr<Stream> FakeService::makeStream(std::shared_ptr<ContentFilter> filter,
                                                std::shared_ptr<StreamConfiguration> configuration,
                                                std::shared_ptr<StreamDelegate> delegate) {
  std::shared_ptr<FakeStream> stream;
  {
    std::lock_guard guard(impl_->mutex);
    if (impl_->makeStreamFails) {
      impl_->calls.push_back("makeStream failed");
      // No entry is added, so a failed attempt uses up no index and does not count in
      // streamCount().
      return nullptr;
    }
    const size_t index = impl_->streams.size();
    // Null for a configuration of another class, which is then logged as "foreign" and has no
    // recorded setter calls.
    const auto* fakeConfiguration = dynamic_cast<const FakeConfiguration*>(configuration.get());
    Impl::StreamEntry entry;
    // 0 stands for a stream without a filter or without a display in it.
    entry.record.displayID = filter && filter->display() ? filter->display()->displayID : 0;
    entry.record.delegate = dynamic_cast<const void*>(delegate.get());
    entry.configuration = fakeConfiguration ? fakeConfiguration->index() : kNone;
    entry.delegate = delegate;
    impl_->calls.push_back("makeStream #" + std::to_string(index) + " display=" +
                           std::to_string(entry.record.displayID) + " configuration=" +
                           (fakeConfiguration ? "#" + std::to_string(fakeConfiguration->index())
                                              : std::string("foreign")) +
                           " delegate=" + (delegate ? "yes" : "none"));
    // The record and log lines above read the filter, configuration and delegate, so they must
    // come before these moves. The constructor does not lock, so it may run under the mutex.
    stream = std::make_shared<FakeStream>(*impl_, index, std::move(filter),
                                          std::move(configuration), std::move(delegate));
    entry.stream = stream;
    impl_->streams.push_back(std::move(entry));
  }
  impl_->changed.notify_all();
  return stream;
}

FakeService& fakeService() {
  // Never destroyed: the library's threads may still call it while the process exits.
  static auto* fake = new FakeService;
  return *fake;
}

std::string toString(Operation operation) {
  switch (operation) {
    case Operation::content: return "content";
    case Operation::start: return "start";
    case Operation::stop: return "stop";
    case Operation::list: return "list";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

}  // namespace ovc::test

namespace ovc::platform {

// Each call gives a new pointer to the same object. Its deleter does nothing, so dropping the
// pointer leaves the fake and its settings as they are.
std::shared_ptr<ScreenCaptureService> createScreenCaptureService() {
  // The library shares the fake with the tests; it is never destroyed.
  return std::shared_ptr<ScreenCaptureService>(&test::fakeService(), [](ScreenCaptureService*) {});
}

}  // namespace ovc::platform
