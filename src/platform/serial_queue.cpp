#include "platform/serial_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace ovc::platform {

struct SerialQueue::Worker {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> items;
  bool closed = false;

  // Runs on the queue's thread; the thread owns a reference to the worker, so
  // the queue object may go away at any time.
  static void run(std::shared_ptr<Worker> self) {
    std::unique_lock lock(self->mutex);
    for (;;) {
      self->wake.wait(lock, [&] { return self->closed || !self->items.empty(); });
      if (self->items.empty()) return;  // closed and drained
      std::function<void()> item = std::move(self->items.front());
      self->items.pop_front();
      lock.unlock();
      item();
      item = nullptr;  // release what the item held before waiting again
      lock.lock();
    }
  }
};

std::shared_ptr<SerialQueue> SerialQueue::make(std::string label) {
  auto worker = std::make_shared<Worker>();
  std::thread(&Worker::run, worker).detach();
  return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(label), std::move(worker)));
}

SerialQueue::SerialQueue(std::string label, std::shared_ptr<Worker> worker)
    : label_(std::move(label)), worker_(std::move(worker)) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard guard(worker_->mutex);
    worker_->closed = true;
  }
  worker_->wake.notify_one();
}

void SerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard guard(worker_->mutex);
    worker_->items.push_back(std::move(work));
  }
  worker_->wake.notify_one();
}

}  // namespace ovc::platform
