#pragma once

#include <functional>
#include <memory>

namespace ovc::platform {

// Threads the serial queues of the process share, at most. A frame queue's item
// is a host callback that may block; this many blocked queues are far more than a
// process has alive streams (one current, a few superseded ones winding down),
// yet together with the task pool and the service's own threads the library
// stays well under a few dozen threads whatever the host does.
inline constexpr unsigned kSerialQueueThreads = 16;  // named "ovc-queue"

// A serial queue: work items run one at a time, in the order they were added,
// like a dispatch queue. A queue holds no thread of its own: while it has work,
// one thread of a shared pool serves it; the pool starts threads on demand, up
// to kSerialQueueThreads, and a thread that finds no work for a while ends. So
// any number of queues may exist, and an item that blocks holds up its own queue
// only, as long as the pool has threads to spare. Dropping the last reference,
// from any thread (the queue's own work included), never waits: items already
// added still run. An item must not throw.
class SerialQueue {
 public:
  static std::shared_ptr<SerialQueue> make();

  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> work);

  struct Items;  // the FIFO, which the pool keeps alive while it has work

 private:
  SerialQueue();

  std::shared_ptr<Items> items_;
};

}  // namespace ovc::platform
