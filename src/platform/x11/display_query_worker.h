#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/lock.h"
#include "platform/service/screen_capture_service.h"

namespace ovc::platform::x11 {

// Answers the service's requests for the displays of a server, on a few
// threads, one display name per thread at a time: the requests for a name that
// arrive while it is being queried share its next answer, so a flood of starts
// costs a few queries and one thread, not a thread and a connection each; and
// a server that does not answer holds up only the requests for itself (up to
// kThreads such servers at once). A thread ends when nothing is left for it.
// It is the service's for good: its threads may run past the last request.
class DisplayQueryWorker {
 public:
  using Handler = ScreenCaptureService::ContentHandler;

  // `handler` is called once, on the worker's thread; inline, with the error,
  // when no thread can be had.
  void request(std::string displayName, Handler handler) EXCLUDES(lock_);

 private:
  using Waiting = std::pair<std::string, std::vector<Handler>>;  // by display name

  static constexpr size_t kThreads = 4;

  void work() EXCLUDES(lock_);  // on an ovc-displays thread
  std::vector<Waiting>::iterator nextUnqueried() REQUIRES(lock_);
  size_t unqueried() const REQUIRES(lock_);  // the names waiting that no thread asks
  bool asked(const std::string& displayName) const REQUIRES(lock_);  // a thread asks it now
  // Outside the lock: one server's slow answer holds up nobody else.
  static void query(const std::string& displayName, std::vector<Handler>& handlers) noexcept;
  static void answer(std::vector<Handler>& handlers,
                     const std::shared_ptr<ShareableContent>& content,
                     const OptionalError& error) noexcept;

  mutable Lock lock_;
  // In the order of each name's first request.
  std::vector<Waiting> waiting_ GUARDED_BY(lock_);
  // The names being queried, one thread each.
  std::vector<std::string> asked_ GUARDED_BY(lock_);
  size_t threads_ GUARDED_BY(lock_) = 0;  // at least asked_.size()
};

}  // namespace ovc::platform::x11
