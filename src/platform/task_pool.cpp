#include "platform/task_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/detached_thread.h"

namespace ovc::platform {
namespace {

// Tasks never block a thread (they suspend while waiting), so a few threads suffice.
constexpr unsigned kMaxThreads = 4;

class TaskPool {
 public:
  void post(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    if (items_.size() >= idle_ && threads_ < kMaxThreads) {
      // No waiting thread is left for this item: start one. A pool that has
      // threads already manages without; one that has none refuses the work.
      ++threads_;
      lock.unlock();
      try {
        startDetachedThread([this] { run(); });
        lock.lock();
        ++started_;
      } catch (...) {
        lock.lock();
        --threads_;
        if (started_ == 0) throw;
      }
    }
    items_.push_back(std::move(work));
    lock.unlock();
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return !items_.empty(); });
      --idle_;
      std::function<void()> item = std::move(items_.front());
      items_.pop_front();
      lock.unlock();
      item();
      item = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> items_;
  unsigned threads_ = 0;  // started or being started, for the bound
  unsigned started_ = 0;  // running; they never end
  unsigned idle_ = 0;     // waiting for work
};

TaskPool& taskPool() {
  static auto* pool = new TaskPool;  // never destroyed: its threads outlive exit()
  return *pool;
}

}  // namespace

void postToTaskPool(std::function<void()> work) { taskPool().post(std::move(work)); }

}  // namespace ovc::platform
