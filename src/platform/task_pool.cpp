#include "platform/task_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace ovc::platform {
namespace {

// Tasks never block a thread (they suspend while waiting), so a few threads suffice.
constexpr unsigned kMaxThreads = 4;

class TaskPool {
 public:
  TaskPool() {
    const unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, kMaxThreads);
    for (unsigned i = 0; i < count; ++i) std::thread([this] { run(); }).detach();
  }

  void post(std::function<void()> work) {
    {
      std::lock_guard guard(mutex_);
      items_.push_back(std::move(work));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !items_.empty(); });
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
};

TaskPool& taskPool() {
  static auto* pool = new TaskPool;  // never destroyed: its threads outlive exit()
  return *pool;
}

}  // namespace

void postToTaskPool(std::function<void()> work) { taskPool().post(std::move(work)); }

}  // namespace ovc::platform
