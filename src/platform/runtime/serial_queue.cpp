#include "platform/runtime/serial_queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <utility>
#include <vector>

#include "platform/runtime/detached_thread.h"
#include "platform/runtime/lock.h"
#include "platform/runtime/thread_annotations.h"

namespace ovc::platform {

namespace {
class QueuePool;
}  // namespace

struct SerialQueue::Items {
  explicit Items(QueuePool& pool) : pool(pool) {}

  QueuePool& pool;  // of the queue's kind
  Lock mutex;
  std::vector<std::function<void()>> added GUARDED_BY(mutex);
  bool scheduled GUARDED_BY(mutex) = false;  // waiting in the pool's ready list or being run

  // Only the thread that serves the queue touches these.
  std::vector<std::function<void()>> running;
  std::shared_ptr<Items> nextReady;  // the pool's ready list is linked through its queues
};

namespace {

using Items = SerialQueue::Items;

// A thread that finds no work for this long ends; frames at 1 fps keep theirs.
constexpr std::chrono::seconds kIdleTime{2};
// The library's own queues are a service's few: its handlers and notices.
constexpr unsigned kLibraryQueueThreads = 4;

// The pool whose thread this is, for HostCall; null on every other thread.
thread_local QueuePool* servingPool = nullptr;

// Serves queues that have work, oldest first, each by one thread at a time. The
// ready list is linked through the queues themselves, so handing work over
// allocates nothing. A thread is started when a queue gets work that no idle or
// starting thread will take, as long as fewer than `limit` threads are outside
// a host's call: threads the host holds are its own, not the pool's.
class QueuePool {
 public:
  QueuePool(const char* threadName, unsigned limit) : threadName_(threadName), limit_(limit) {}

  // The queue has just got work and is not yet scheduled.
  void schedule(std::shared_ptr<Items> items) EXCLUDES(mutex_) {
    bool start = false;
    {
      LockGuard guard(mutex_);
      append(std::move(items));
      start = claimThread();
    }
    if (start) {
      startThread();
    } else {
      wake_.notify_one();  // an idle thread takes it, or the next free one
    }
  }

  // A thread of this pool enters or leaves a host's call. Only when a queue
  // waits for want of a thread is the lock taken: this one no longer counts.
  void enterHostCall() EXCLUDES(mutex_) {
    held_.fetch_add(1);
    if (!starved_.load()) return;
    bool start = false;
    {
      LockGuard guard(mutex_);
      start = claimThread();
    }
    if (start) startThread();
  }
  void leaveHostCall() { held_.fetch_sub(1); }

 private:
  // A ready queue waits that no idle or starting thread will take, and the
  // pool may grow: the thread is counted as started. Otherwise, while a queue
  // waits, the next host call to begin looks again (starved_, sequentially
  // consistent with held_, so that one of the two sees the other).
  bool claimThread() REQUIRES(mutex_) {
    if (readyCount_ <= idle_ + starting_) {
      starved_.store(false);
      return false;
    }
    starved_.store(true);
    if (threads_ - held_.load() >= limit_) return false;
    ++threads_;
    ++starting_;
    starved_.store(readyCount_ > idle_ + starting_);
    return true;
  }

  void startThread() EXCLUDES(mutex_) {
    try {
      startDetachedThread(threadName_, [this] { run(); });
    } catch (...) {
      // No thread to give now: the queue waits for a thread of the pool, or
      // for the next schedule() or host call to start one.
      LockGuard guard(mutex_);
      --threads_;
      --starting_;
      starved_.store(true);
    }
  }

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
    servingPool = this;
    LockGuard guard(mutex_);
    --starting_;
    for (;;) {
      // Threads left over once the host let go of its calls end at once, so
      // that the pool is back within its bound.
      if (threads_ - held_.load() > limit_) {
        --threads_;
        return;
      }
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

  const char* const threadName_;
  const unsigned limit_;
  Lock mutex_;
  std::condition_variable wake_;
  std::shared_ptr<Items> head_ GUARDED_BY(mutex_);
  Items* tail_ GUARDED_BY(mutex_) = nullptr;
  unsigned readyCount_ GUARDED_BY(mutex_) = 0;
  unsigned threads_ GUARDED_BY(mutex_) = 0;   // started and not yet ended
  unsigned starting_ GUARDED_BY(mutex_) = 0;  // started, not yet looking for work
  unsigned idle_ GUARDED_BY(mutex_) = 0;      // waiting for work
  std::atomic<unsigned> held_{0};             // inside a host's call
  std::atomic<bool> starved_{false};          // a ready queue may wait for a thread
};

// Never destroyed: their threads outlive exit().
QueuePool& poolFor(QueueWork work) {
  static auto* hostPool = new QueuePool("ovc-queue", kSerialQueueThreads);
  static auto* libraryPool = new QueuePool("ovc-service", kLibraryQueueThreads);
  return work == QueueWork::hostCallbacks ? *hostPool : *libraryPool;
}

}  // namespace

std::shared_ptr<SerialQueue> SerialQueue::make(QueueWork work) {
  return std::shared_ptr<SerialQueue>(new SerialQueue(work));
}

SerialQueue::SerialQueue(QueueWork work) : items_(std::make_shared<Items>(poolFor(work))) {}

void SerialQueue::async(std::function<void()> work) {
  {
    LockGuard guard(items_->mutex);
    items_->added.push_back(std::move(work));
    if (std::exchange(items_->scheduled, true)) return;
  }
  items_->pool.schedule(items_);
}

HostCall::HostCall() : pool_(servingPool) {
  if (pool_) static_cast<QueuePool*>(pool_)->enterHostCall();
}

HostCall::~HostCall() {
  if (pool_) static_cast<QueuePool*>(pool_)->leaveHostCall();
}

}  // namespace ovc::platform
