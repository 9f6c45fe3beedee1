#include "state/capture_state.h"

#include <pthread.h>

namespace ovc {
namespace {

// A child of fork() has only the forking thread: the parent's streams, queues and
// tasks have no thread there. The lock is held across the fork, so that the child
// never inherits it held by a thread that does not exist there, and the child's
// state stops claiming a capture. The objects are left as they are: the threads
// that would tear them down are not there either.
void lockBeforeFork() { stateLock().lock(); }
void unlockInParent() { stateLock().unlock(); }
void endCaptureInChild() {
  CaptureState& s = state();
  s.isCapturing = false;
  s.isStarting = false;
  stateLock().unlock();
}

}  // namespace

// Function-local statics: made exactly once, by whichever thread comes first,
// and never destroyed, since background threads may use them during exit.
platform::Lock& stateLock() {
  static auto* lock = [] {
    auto* made = new platform::Lock;
    // Without the handlers (no memory) a child could only be less well informed.
    pthread_atfork(&lockBeforeFork, &unlockInParent, &endCaptureInChild);
    return made;
  }();
  return *lock;
}

CaptureState& state() {
  static auto* captureState = new CaptureState;
  return *captureState;
}

}  // namespace ovc
