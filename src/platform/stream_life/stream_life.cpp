/*
 * Carries a capture stream from idle through starting and running to ended, and sees that each
 * start and stop it accepts gets one answer. Calls from the stream's user change the phase or
 * record a stop under the lock, then call begin or halt with the lock free. The derived service
 * reports back through markRunning, ended and released, and whichever comes first while the phase
 * is still starting takes the start handler. Stops wait in a list until released empties it.
 * Answers and the delegate's call all leave through post.
 */
#include "platform/stream_life/stream_life.h"

#include <utility>

namespace ovc::platform::stream_life {
namespace {

// A start that a stop overtook, before or during its set-up.
constexpr const char* kStoppedBeforeStart = "The stream was stopped before it started";

}  // namespace

// The first reason that matches wins, so an audio output offered after the start is refused as
// notScreen, not afterStart.
std::optional<OutputRefusal> outputRefusal(const StreamOutput* output, StreamOutputType type,
                                           const SerialQueue* queue, bool hasOne, bool started) {
  if (!output || !queue) return OutputRefusal::incomplete;
  if (type != StreamOutputType::screen) return OutputRefusal::notScreen;
  if (hasOne) return OutputRefusal::secondOutput;
  if (started) return OutputRefusal::afterStart;
  return std::nullopt;
}

const char* describe(OutputRefusal refusal) {
  switch (refusal) {
    case OutputRefusal::incomplete: return "A stream output needs an output and a queue";
    case OutputRefusal::notScreen: return "This stream captures the screen only, no audio";
    case OutputRefusal::secondOutput: return "The stream already has a screen output";
    case OutputRefusal::afterStart: return "A stream output is added before the stream starts";
  }
  return "The stream output was refused";
}

StreamLife::StreamLife(const Stream* sender, const StreamConfiguration& configuration,
                       std::shared_ptr<StreamDelegate> delegate,
                       std::shared_ptr<SerialQueue> serviceQueue, MisuseError misuse)
    : configuration_(configuration),
      sender_(sender),
      delegate_(std::move(delegate)),
      serviceQueue_(std::move(serviceQueue)),
      misuse_(misuse) {}

OptionalError StreamLife::addOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                    std::shared_ptr<SerialQueue> queue) {
  LockGuard held(lock_);
  if (const auto refusal = outputRefusal(output.get(), type, queue.get(), output_.output != nullptr,
                                         phase_ != Phase::idle)) {
    return misuse_(describe(*refusal));
  }
  output_ = {std::move(output), std::move(queue)};
  return std::nullopt;
}

void StreamLife::start(CompletionHandler handler) {
  {
    LockGuard held(lock_);
    // In the idle phase stopRequested_ can only come from abandon, since stop turns an idle stream
    // away before setting it.
    if (phase_ != Phase::idle || stopRequested_) {
      // Unlock first: post may run the handler right here, and a handler that calls back into this
      // object takes the same lock.
      held.unlock();
      return answer(std::move(handler),
                    misuse_("The stream was started before; a stream starts once"));
    }
    phase_ = Phase::starting;
    startHandler_ = std::move(handler);
  }
  begin();
}

void StreamLife::stop(CompletionHandler handler) {
  {
    LockGuard held(lock_);
    if (phase_ == Phase::idle) {
      held.unlock();
      return answer(std::move(handler), misuse_("The stream cannot stop: it was never started"));
    }
    if (released_) {
      held.unlock();
      return answer(std::move(handler), std::nullopt);  // nothing left to stop
    }
    // Checking released_ and storing the handler under one lock means released either finds this
    // handler in the list or has already made stop answer directly.
    stopRequested_ = true;
    stopHandlers_.push_back(std::move(handler));
  }
  halt();
}

void StreamLife::abandon() {
  {
    LockGuard held(lock_);
    stopRequested_ = true;
    if (released_) return;
  }
  halt();
}

bool StreamLife::markRunning() {
  CompletionHandler started;
  {
    LockGuard held(lock_);
    // After a stop the start handler stays where it is, for ended or released to fail it.
    if (phase_ != Phase::starting || stopRequested_) return false;
    phase_ = Phase::running;
    started = std::move(startHandler_);
  }
  answer(std::move(started), std::nullopt);
  return true;
}

void StreamLife::ended(OptionalError error) {
  CompletionHandler failedStart;
  bool tellDelegate = false;
  {
    LockGuard held(lock_);
    if (phase_ == Phase::ended) return;
    if (phase_ == Phase::starting) failedStart = std::move(startHandler_);
    // Requiring an error here is also what makes the dereference of error below valid.
    tellDelegate = phase_ == Phase::running && error && !stopRequested_ && delegate_;
    phase_ = Phase::ended;
  }
  if (failedStart) {
    if (!error) error = misuse_(kStoppedBeforeStart);
    answer(std::move(failedStart), error);
  }
  if (tellDelegate) {
    // The captured delegate reference keeps it alive until the queued call has run, even if this
    // object goes first.
    post([delegate = delegate_, sender = sender_, error = std::move(*error)] {
      delegate->streamDidStopWithError(sender, error);
    });
  }
}

void StreamLife::released() {
  CompletionHandler pendingStart;
  std::vector<CompletionHandler> stops;
  {
    LockGuard held(lock_);
    released_ = true;
    // Only a source that never reported running or ended still has its start handler here.
    if (phase_ == Phase::starting) pendingStart = std::move(startHandler_);
    if (phase_ != Phase::idle) phase_ = Phase::ended;
    stops.swap(stopHandlers_);
  }
  if (pendingStart) {
    answer(std::move(pendingStart), misuse_(kStoppedBeforeStart));
  }
  // Posted after the failed start, so a serial queue tells the start's outcome before the stops
  // succeed.
  for (CompletionHandler& stop : stops) answer(std::move(stop), std::nullopt);
}

bool StreamLife::stopRequested() const {
  LockGuard held(lock_);
  return stopRequested_;
}

OutputSlot StreamLife::output() const {
  LockGuard held(lock_);
  if (stopRequested_ || phase_ == Phase::ended) return {};
  return output_;
}

void StreamLife::post(const std::function<void()>& work) const {
  try {
    // Passes a copy, so work is still whole for the fallback if queueing throws.
    serviceQueue_->async(work);
  } catch (...) {
    work();  // no memory to queue it: done here rather than never
  }
}

void StreamLife::answer(CompletionHandler handler, OptionalError error) const {
  post([handler = std::move(handler), error = std::move(error)] { handler(error); });
}

}  // namespace ovc::platform::stream_life
