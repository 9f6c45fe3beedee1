#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/screen_capture_service.h"

namespace ovc::platform::x11 {

// Answers the service's requests for the displays of a server, one query at a
// time on one thread: the requests for a display name that arrive while a
// query is being answered share the next answer, so a flood of starts costs a
// few queries and one thread, not a thread and a connection each. The thread
// ends when nothing is left to answer.
// It is the service's for good: its thread may run past the last request.
class DisplayQueryWorker {
 public:
  using Handler = ScreenCaptureService::ContentHandler;

  // `handler` is called once, on the worker's thread; inline, with the error,
  // when no thread can be had.
  void request(std::string displayName, Handler handler);

 private:
  using Waiting = std::pair<std::string, std::vector<Handler>>;  // by display name

  void work();
  static void query(const std::string& displayName, std::vector<Handler>& handlers) noexcept;
  static void answer(std::vector<Handler>& handlers,
                     const std::shared_ptr<ShareableContent>& content,
                     const OptionalError& error) noexcept;

  std::mutex mutex_;
  std::vector<Waiting> waiting_;  // in the order of each name's first request
  bool working_ = false;
};

}  // namespace ovc::platform::x11
