#pragma once

// The life of a capture stream, the same for every service: its one screen
// output, its start (once), its stops and how its end is told. A service
// derives from StreamLife and supplies only how its pixels come (begin) and
// stop coming (halt); it says when they flow (markRunning), when its source
// ended (ended) and when all it held is let go (released). Handlers and the
// delegate are answered on the service's queue, never on the caller's thread.
//
// Locking: the life's lock is taken last, for its own fields alone: a service
// may call in with its own locks held, and the life never calls the service
// or a handler with it held.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/error.h"
#include "platform/runtime/lock.h"
#include "platform/runtime/serial_queue.h"
#include "platform/service/stream.h"
#include "platform/service/stream_configuration.h"

namespace ovc::platform::stream_life {

// Why a stream refuses an output.
enum class OutputRefusal { incomplete, notScreen, secondOutput, afterStart };

// Why `output` cannot be added, or none when it can. `hasOne`: the stream has
// its screen output already; `started`: its start has come.
std::optional<OutputRefusal> outputRefusal(const StreamOutput* output, StreamOutputType type,
                                           const SerialQueue* queue, bool hasOne, bool started);
const char* describe(OutputRefusal refusal);

// Where a stream's frames go: set before the start, never changed after it.
struct OutputSlot {
  std::shared_ptr<StreamOutput> output;
  std::shared_ptr<SerialQueue> queue;
};

class StreamLife {
 public:
  // Makes the service's own error for a stream used out of order.
  using MisuseError = Error (*)(std::string message);

  virtual ~StreamLife() = default;
  StreamLife(const StreamLife&) = delete;
  StreamLife& operator=(const StreamLife&) = delete;

  // Before the start only, once: the refusal says why not.
  [[nodiscard]] OptionalError addOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                                        std::shared_ptr<SerialQueue> queue) EXCLUDES(lock_);
  // Completes once the source's pixels flow, or with what prevented it. A
  // stream starts once: a second start fails.
  void start(CompletionHandler handler) EXCLUDES(lock_);
  // Completes once the source has let go of all it held. Succeeds also after
  // the source ended by itself; fails before a start.
  void stop(CompletionHandler handler) EXCLUDES(lock_);
  // The stream object is gone: stop without telling anyone.
  void abandon() EXCLUDES(lock_);

 protected:
  // `sender` identifies the stream to its output and delegate. The
  // configuration is copied: later changes to it do not reach the stream.
  StreamLife(const Stream* sender, const StreamConfiguration& configuration,
             std::shared_ptr<StreamDelegate> delegate, std::shared_ptr<SerialQueue> serviceQueue,
             MisuseError misuse);

  // After an accepted start: set the source up; then markRunning(), or
  // ended() with what failed.
  virtual void begin() = 0;
  // After a stop or the stream object's end (perhaps more than once, perhaps
  // while begin() runs): stop the source, and call released() once it has let
  // go of everything.
  virtual void halt() = 0;

  // The pixels flow: the start succeeds. False when the start is over
  // already (a stop came, or the source ended): the source is not to run.
  bool markRunning() EXCLUDES(lock_);
  // The source ended, with an error when it ended by itself; only the first
  // end counts. A start still waiting fails with the error (without one: the
  // stream was stopped before it started); a running stream tells its
  // delegate, unless a stop came first.
  void ended(OptionalError error) EXCLUDES(lock_);
  // The source holds nothing any more: every stop, and a start still waiting,
  // is answered.
  void released() EXCLUDES(lock_);

  bool stopRequested() const EXCLUDES(lock_);
  // Where frames go while they may: empty before an output is added, and from
  // a stop or the end on.
  OutputSlot output() const EXCLUDES(lock_);

  const StreamConfiguration& configuration() const { return configuration_; }
  const Stream* sender() const { return sender_; }

 private:
  enum class Phase { idle, starting, running, ended };

  void post(const std::function<void()>& work) const;
  void answer(CompletionHandler handler, OptionalError error) const;

  // Fixed at construction: read on any thread.
  const StreamConfiguration configuration_;
  const Stream* const sender_;
  const std::shared_ptr<StreamDelegate> delegate_;
  const std::shared_ptr<SerialQueue> serviceQueue_;
  const MisuseError misuse_;

  mutable Lock lock_;
  Phase phase_ GUARDED_BY(lock_) = Phase::idle;
  bool stopRequested_ GUARDED_BY(lock_) = false;  // by a stop or the stream object's end
  bool released_ GUARDED_BY(lock_) = false;
  CompletionHandler startHandler_ GUARDED_BY(lock_);
  std::vector<CompletionHandler> stopHandlers_ GUARDED_BY(lock_);
  OutputSlot output_ GUARDED_BY(lock_);
};

}  // namespace ovc::platform::stream_life
