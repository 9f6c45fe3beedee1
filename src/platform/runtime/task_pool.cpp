#include "platform/runtime/task_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>

#include "platform/runtime/detached_thread.h"
#include "platform/runtime/lock.h"
#include "platform/runtime/thread_annotations.h"

namespace ovc::platform {
namespace {

// Tasks suspend while they wait for a service, so a few threads suffice. One
// wait does hold a thread: the first use of the service makes it, and on a
// Wayland desktop that asks the session bus for the portal synchronously (up
// to 5 s), once per process; the other threads go on meanwhile.
constexpr unsigned kMaxThreads = 4;

class TaskPool {
 public:
  void post(std::function<void()> work) EXCLUDES(mutex_) {
    LockGuard guard(mutex_);
    if (threads_ == 0) startThreads();
    items_.push_back(std::move(work));
    ++posted_;
    guard.unlock();
    wake_.notify_one();
  }

  TaskPoolActivity activity() EXCLUDES(mutex_) {
    LockGuard guard(mutex_);
    return {posted_, items_.empty() && running_ == 0};
  }

 private:
  // With the lock held. The pool makes do with the threads the system gives;
  // with none at all the work is refused, and the next post tries again.
  void startThreads() REQUIRES(mutex_) {
    const unsigned wanted = std::clamp(std::thread::hardware_concurrency(), 2u, kMaxThreads);
    std::exception_ptr refusal;
    while (threads_ < wanted) {
      try {
        startDetachedThread("ovc-task", [this] { run(); });
        ++threads_;
      } catch (...) {
        refusal = std::current_exception();
        break;
      }
    }
    if (threads_ == 0) std::rethrow_exception(refusal);
  }

  void run() EXCLUDES(mutex_) {
    LockGuard guard(mutex_);
    for (;;) {
      while (items_.empty()) guard.wait(wake_);
      std::function<void()> item = std::move(items_.front());
      items_.pop_front();
      ++running_;
      guard.unlock();
      item();
      item = nullptr;
      guard.lock();
      --running_;
    }
  }

  Lock mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> items_ GUARDED_BY(mutex_);
  unsigned threads_ GUARDED_BY(mutex_) = 0;  // started; they never end
  unsigned running_ GUARDED_BY(mutex_) = 0;
  uint64_t posted_ GUARDED_BY(mutex_) = 0;
};

TaskPool& taskPool() {
  static auto* pool = new TaskPool;  // never destroyed: its threads outlive exit()
  return *pool;
}

}  // namespace

void postToTaskPool(std::function<void()> work) { taskPool().post(std::move(work)); }

TaskPoolActivity taskPoolActivity() { return taskPool().activity(); }

}  // namespace ovc::platform
