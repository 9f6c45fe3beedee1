#include "platform/runtime/serial_queue.h"

#include <chrono>
#include <condition_variable>
#include <utility>
#include <vector>

#include "platform/runtime/detached_thread.h"
#include "platform/runtime/lock.h"
#include "platform/runtime/thread_annotations.h"

namespace ovc::platform {

struct SerialQueue::Items {
  Lock mutex;
  std::vector<std::function<void()>> added GUARDED_BY(mutex);
  bool scheduled GUARDED_BY(mutex) = false;  // waiting in the pool's ready list or being run

  // Only the thread that serves the queue touches these.
  std::vector<std::function<void()>> running;
  std::shared_ptr<Items> nextReady;  // the pool's ready list is linked through its queues
};

namespace {

using Items = SerialQueue::Items;

constexpr const char* kThreadName = "ovc-queue";
// A thread that finds no work for this long ends; frames at 1 fps keep theirs.
constexpr std::chrono::seconds kIdleTime{2};

// Serves queues that have work, oldest first, each by one thread at a time. The
// ready list is linked through the queues themselves, so handing work over
// allocates nothing.
class QueuePool {
 public:
  // The queue has just got work and is not yet scheduled.
  void schedule(std::shared_ptr<Items> items) EXCLUDES(mutex_) {
    bool startThread = false;
    {
      LockGuard guard(mutex_);
      append(std::move(items));
      // A waiting thread takes the queue, unless more queues wait than threads do.
      startThread = readyCount_ > idle_ && threads_ < kSerialQueueThreads;
      if (startThread) ++threads_;
    }
    if (!startThread) {
      wake_.notify_one();
      return;
    }
    try {
      startDetachedThread(kThreadName, [this] { run(); });
    } catch (...) {
      // No thread to give now: the queue waits for a thread of the pool, or for
      // the next schedule() to start one.
      LockGuard guard(mutex_);
      --threads_;
    }
  }

 private:
  void append(std::shared_ptr<Items> items) REQUIRES(mutex_) {
    Items* added = items.get();
    if (tail_) {
      tail_->nextReady = std::move(items);
    } else {
      head_ = std::move(items);
    }
    tail_ = added;
    ++readyCount_;
  }

  std::shared_ptr<Items> takeFirst() REQUIRES(mutex_) {
    std::shared_ptr<Items> first = std::exchange(head_, std::exchange(head_->nextReady, nullptr));
    if (!head_) tail_ = nullptr;
    --readyCount_;
    return first;
  }

  void run() EXCLUDES(mutex_) {
    LockGuard guard(mutex_);
    for (;;) {
      ++idle_;
      const auto deadline = std::chrono::steady_clock::now() + kIdleTime;
      while (!head_ && guard.waitUntil(wake_, deadline)) {
      }
      --idle_;
      if (!head_) {
        --threads_;
        return;
      }
      std::shared_ptr<Items> items = takeFirst();
      guard.unlock();
      const bool more = serve(*items);
      guard.lock();
      // A queue that still has work goes to the back, so that a busy queue
      // cannot keep a thread from the others.
      if (more) append(std::move(items));
    }
  }

  // Runs the items added so far; true when more came meanwhile.
  static bool serve(Items& items) EXCLUDES(items.mutex) {
    {
      LockGuard guard(items.mutex);
      items.running.swap(items.added);
    }
    for (std::function<void()>& item : items.running) {
      // Moved out, so that whatever the item holds is released as soon as it has
      // run, before the next item starts.
      std::function<void()> work = std::move(item);
      work();
    }
    items.running.clear();  // keeps its capacity for the next round
    LockGuard guard(items.mutex);
    if (!items.added.empty()) return true;
    items.scheduled = false;
    return false;
  }

  Lock mutex_;
  std::condition_variable wake_;
  std::shared_ptr<Items> head_ GUARDED_BY(mutex_);
  Items* tail_ GUARDED_BY(mutex_) = nullptr;
  unsigned readyCount_ GUARDED_BY(mutex_) = 0;
  unsigned threads_ GUARDED_BY(mutex_) = 0;  // started and not yet ended
  unsigned idle_ GUARDED_BY(mutex_) = 0;     // waiting for work
};

QueuePool& queuePool() {
  static auto* pool = new QueuePool;  // never destroyed: its threads outlive exit()
  return *pool;
}

}  // namespace

std::shared_ptr<SerialQueue> SerialQueue::make() {
  return std::shared_ptr<SerialQueue>(new SerialQueue);
}

SerialQueue::SerialQueue() : items_(std::make_shared<Items>()) {}

void SerialQueue::async(std::function<void()> work) {
  {
    LockGuard guard(items_->mutex);
    items_->added.push_back(std::move(work));
    if (std::exchange(items_->scheduled, true)) return;
  }
  queuePool().schedule(items_);
}

}  // namespace ovc::platform
