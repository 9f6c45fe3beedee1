#include "platform/x11/capture_threads.h"

#include <system_error>
#include <vector>

#include "platform/runtime/detached_thread.h"
#include "platform/runtime/lock.h"

namespace ovc::platform::x11 {
namespace {

class CaptureThreads {
 public:
  void run(std::function<void()> capture) EXCLUDES(lock_) {
    // Threads start under the lock, so that the one that failed to start is
    // known to be the last one waiting.
    LockGuard held(lock_);
    waiting_.push_back(std::move(capture));
    if (threads_ == kCaptureThreads) return;  // one of them takes it when it comes free
    try {
      startDetachedThread("ovc-capture", [this] { serve(); });
      ++threads_;
    } catch (const std::system_error&) {
      if (threads_ > 0) return;  // a running thread will come to it
      waiting_.pop_back();
      throw;
    }
  }

 private:
  // On an ovc-capture thread.
  void serve() EXCLUDES(lock_) {
    LockGuard held(lock_);
    while (!waiting_.empty()) {
      std::function<void()> capture = std::move(waiting_.back());
      waiting_.pop_back();
      held.unlock();
      try {
        capture();
      } catch (...) {
        // A capture turns its own failures into its stream's error; this
        // thread goes on serving the others whatever happens.
      }
      capture = nullptr;  // releases that capture before the next one runs
      held.lock();
    }
    --threads_;
  }

  Lock lock_;
  std::vector<std::function<void()>> waiting_ GUARDED_BY(lock_);  // the newest last
  unsigned threads_ GUARDED_BY(lock_) = 0;
};

CaptureThreads& captureThreads() {
  static auto* threads = new CaptureThreads;  // never destroyed: its threads outlive exit()
  return *threads;
}

}  // namespace

void runOnCaptureThread(std::function<void()> capture) { captureThreads().run(std::move(capture)); }

}  // namespace ovc::platform::x11
