#pragma once

#include <functional>
#include <memory>

namespace ovc::platform {

// The frame queues' pool starts a thread only while fewer than this many of its
// threads are outside a host's call (HostCall below): however many callbacks a
// host keeps blocked, the other queues still get threads, and the pool has at
// most this many threads more than the host holds.
inline constexpr unsigned kSerialQueueThreads = 16;

// What a queue's items do, which decides the threads that serve it. The two
// kinds never share a thread, so a host's blocked callback never holds up a
// completion handler or a stream's notice.
enum class QueueWork {
  hostCallbacks,  // a stream's frames: items call the host ("ovc-queue" threads)
  library,        // a service's handlers and notices: short, never the host's ("ovc-service")
};

// A serial queue: work items run one at a time, in the order they were added,
// like a dispatch queue. A queue holds no thread of its own: while it has work,
// one thread of its kind's pool serves it; the pool starts threads on demand
// and a thread that finds no work for a while ends. So any number of queues may
// exist, and an item that blocks holds up its own queue only. Dropping the last
// reference, from any thread (the queue's own work included), never waits:
// items already added still run. An item must not throw.
class SerialQueue {
 public:
  static std::shared_ptr<SerialQueue> make(QueueWork work = QueueWork::hostCallbacks);

  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> work);

  struct Items;  // the FIFO, which the pool keeps alive while it has work

 private:
  explicit SerialQueue(QueueWork work);

  std::shared_ptr<Items> items_;
};

// Marks the span of a queue item that runs host code, which may block for as
// long as the host likes: meanwhile the thread is the host's and the pool may
// start another for its other queues. Outside a queue's thread it does nothing.
class HostCall {
 public:
  HostCall();
  ~HostCall();
  HostCall(const HostCall&) = delete;
  HostCall& operator=(const HostCall&) = delete;

 private:
  void* pool_;  // the pool of the thread, or null
};

}  // namespace ovc::platform
