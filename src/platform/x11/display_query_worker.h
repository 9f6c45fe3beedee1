#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/screen_capture_service.h"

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
  void request(std::string displayName, Handler handler);

 private:
  using Waiting = std::pair<std::string, std::vector<Handler>>;  // by display name

  static constexpr size_t kThreads = 4;

  void work();
  std::vector<Waiting>::iterator nextUnqueried();
  size_t unqueried() const;  // the names waiting that no thread asks
  static void query(const std::string& displayName, std::vector<Handler>& handlers) noexcept;
  static void answer(std::vector<Handler>& handlers,
                     const std::shared_ptr<ShareableContent>& content,
                     const OptionalError& error) noexcept;

  std::mutex mutex_;
  std::vector<Waiting> waiting_;    // in the order of each name's first request
  std::vector<std::string> asked_;  // the names being queried, one thread each
  size_t threads_ = 0;              // at least asked_.size()
};

}  // namespace ovc::platform::x11
