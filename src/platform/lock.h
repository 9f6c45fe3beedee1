#pragma once

#include <mutex>

namespace ovc::platform {

// A plain, non-recursive mutual-exclusion lock. Taking it twice on one thread
// is a programming error and deadlocks.
class Lock {
 public:
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

using LockGuard = std::lock_guard<Lock>;

}  // namespace ovc::platform
