#include "platform/x11/display_query_worker.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "platform/runtime/detached_thread.h"
#include "platform/x11/display_query.h"
#include "platform/x11/x11_connection.h"

namespace ovc::platform::x11 {

void DisplayQueryWorker::request(std::string displayName, Handler handler) {
  LockGuard held(lock_);
  auto same = std::find_if(waiting_.begin(), waiting_.end(),
                           [&](const Waiting& w) { return w.first == displayName; });
  if (same == waiting_.end()) {
    waiting_.emplace_back(std::move(displayName), std::vector<Handler>{});
    same = waiting_.end() - 1;
  }
  same->second.push_back(std::move(handler));
  // Threads between queries come to the names nobody asks yet, one each; the
  // thread asking a name comes to its next request.
  if (threads_ == kThreads || unqueried() <= threads_ - asked_.size()) return;
  try {
    // The thread locks first thing, so it finds the request in place.
    startDetachedThread("ovc-displays", [this] { work(); });
    ++threads_;
  } catch (const std::system_error& e) {
    if (threads_ > 0) return;  // a running thread comes to it
    // No thread, so nobody else can be waiting: everyone hears of it now.
    std::vector<Waiting> unanswered = std::exchange(waiting_, {});
    held.unlock();
    const Error error = x11Error(ErrorCode::requestFailed,
                                 std::string("No thread to list the displays on: ") + e.what());
    for (Waiting& w : unanswered) answer(w.second, nullptr, error);
  }
}

bool DisplayQueryWorker::asked(const std::string& displayName) const {
  return std::find(asked_.begin(), asked_.end(), displayName) != asked_.end();
}

size_t DisplayQueryWorker::unqueried() const {
  size_t count = 0;
  for (const Waiting& w : waiting_) count += asked(w.first) ? 0 : 1;
  return count;
}

std::vector<DisplayQueryWorker::Waiting>::iterator DisplayQueryWorker::nextUnqueried() {
  auto next = waiting_.begin();
  while (next != waiting_.end() && asked(next->first)) ++next;
  return next;
}

void DisplayQueryWorker::work() {
  LockGuard held(lock_);
  for (auto next = nextUnqueried(); next != waiting_.end(); next = nextUnqueried()) {
    Waiting taken = std::move(*next);
    waiting_.erase(next);
    asked_.push_back(taken.first);
    held.unlock();
    query(taken.first, taken.second);
    taken.second.clear();  // what the handlers held goes before the next query
    held.lock();
    std::erase(asked_, taken.first);
  }
  --threads_;
}

void DisplayQueryWorker::query(const std::string& displayName,
                               std::vector<Handler>& handlers) noexcept {
  std::shared_ptr<ShareableContent> content;
  OptionalError error;
  try {
    Expected<Displays> displays = queryDisplays(displayName);
    if (displays) {
      content = std::make_shared<ShareableContent>(std::move(*displays));
    } else {
      error = std::move(displays.error());
    }
  } catch (const std::exception& e) {
    content.reset();
    error = x11Error(ErrorCode::requestFailed,
                     std::string("Listing the displays failed: ") + e.what());
  } catch (...) {
    content.reset();
    error = x11Error(ErrorCode::requestFailed, "Listing the displays failed");
  }
  answer(handlers, content, error);
}

void DisplayQueryWorker::answer(std::vector<Handler>& handlers,
                                const std::shared_ptr<ShareableContent>& content,
                                const OptionalError& error) noexcept {
  for (Handler& handler : handlers) {
    try {
      handler(content, error);
    } catch (...) {
      // The requester's own failure: the others still get their answer.
    }
  }
}

}  // namespace ovc::platform::x11
