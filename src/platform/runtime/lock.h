#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/runtime/thread_annotations.h"

namespace ovc::platform {

// A plain, non-recursive mutual-exclusion lock that the thread-safety analysis
// knows. Taking it twice on one thread is a programming error and deadlocks.
class CAPABILITY("mutex") Lock {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class LockGuard;
  std::mutex mutex_;
};

// Holds a Lock from construction to destruction; it may let go of it for a
// while (unlock, then lock again) and wait on a condition variable with it.
class SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(Lock& lock) ACQUIRE(lock) : held_(lock.mutex_) {}
  ~LockGuard() RELEASE() = default;
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

  void unlock() RELEASE() { held_.unlock(); }
  void lock() ACQUIRE() { held_.lock(); }

  // Lets go of the lock until `condition` is notified (or wakes spuriously),
  // and holds it again on return.
  void wait(std::condition_variable& condition) { condition.wait(held_); }
  // The same, up to `deadline`: false once it has passed.
  bool waitUntil(std::condition_variable& condition,
                 std::chrono::steady_clock::time_point deadline) {
    return condition.wait_until(held_, deadline) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> held_;
};

}  // namespace ovc::platform
