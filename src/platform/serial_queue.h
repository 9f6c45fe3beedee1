#pragma once

#include <functional>
#include <memory>
#include <string>

namespace ovc::platform {

// A serial queue: work items run one at a time, in the order they were added,
// on a thread of the queue's own. Dropping the last reference, from any thread
// (the queue's own included), never waits: items already added still run, then
// the thread ends by itself.
class SerialQueue {
 public:
  static std::shared_ptr<SerialQueue> make(std::string label);
  ~SerialQueue();

  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> work);
  const std::string& label() const { return label_; }

 private:
  struct Worker;
  SerialQueue(std::string label, std::shared_ptr<Worker> worker);

  std::string label_;
  std::shared_ptr<Worker> worker_;
};

}  // namespace ovc::platform
