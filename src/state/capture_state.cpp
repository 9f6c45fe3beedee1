// The capture state's transitions, all of them: each is one critical section of
// stateLock that reads and writes fields, and nothing else happens under the
// lock. References the state lets go of are released after the unlock (locals
// declared before the guard), so that no service object is torn down while it
// is held.
#include "state/capture_state.h"

#include <pthread.h>

#include <atomic>
#include <utility>

namespace ovc {
namespace {

using platform::LockGuard;

// Accepted start and stop: the next generation, wrapping at 2^64.
uint64_t advanceGeneration(CaptureState& s) REQUIRES(stateLock()) { return ++s.generation; }

uint64_t acceptStart(CaptureState& s, OVC_FrameCallback callback, void* userData)
    REQUIRES(stateLock()) {
  const uint64_t generation = advanceGeneration(s);
  s.isStarting = true;
  s.callback = callback;
  s.userData = userData;
  s.lastError.clear();
  return generation;
}

void refuseStart(CaptureState& s, std::string refusal) REQUIRES(stateLock()) {
  s.lastError = std::move(refusal);
}

// A child of fork() has only the forking thread: the parent's streams, queues and
// tasks have no thread there. The lock is held across the fork, so that the child
// never inherits it held by a thread that does not exist there, and the child's
// state stops claiming a capture. The objects are left as they are: the threads
// that would tear them down are not there either.
std::atomic<bool> forkedChild{false};

void lockBeforeFork() ACQUIRE(stateLock()) { stateLock().lock(); }
void unlockInParent() RELEASE(stateLock()) { stateLock().unlock(); }
void resetInForkChild() RELEASE(stateLock()) {
  CaptureState& s = state();
  s.isCapturing = false;
  s.isStarting = false;
  forkedChild.store(true);
  stateLock().unlock();
}

}  // namespace

// Function-local statics: made exactly once, by whichever thread comes first,
// and never destroyed, since background threads may use them during exit.
platform::Lock& stateLock() {
  static auto* lock = [] {
    auto* made = new platform::Lock;
    // Without the handlers (no memory) a child could only be less well informed.
    pthread_atfork(&lockBeforeFork, &unlockInParent, &resetInForkChild);
    return made;
  }();
  return *lock;
}

CaptureState& state() {
  static auto* captureState = new CaptureState;
  return *captureState;
}

CaptureStage stageOf(const CaptureState& s) {
  if (s.isCapturing) return CaptureStage::capturing;
  if (s.isStarting) return CaptureStage::starting;
  return s.stream ? CaptureStage::halted : CaptureStage::idle;
}

std::optional<uint64_t> requestStart(OVC_FrameCallback callback, void* userData,
                                     std::string refusal) {
  LockGuard guard(stateLock());
  CaptureState& s = state();
  switch (stageOf(s)) {
    case CaptureStage::idle:
    case CaptureStage::halted: return acceptStart(s, callback, userData);
    case CaptureStage::starting:
    case CaptureStage::capturing: break;
  }
  refuseStart(s, std::move(refusal));
  return std::nullopt;
}

Commit commitStart(uint64_t generation, std::shared_ptr<platform::Stream> stream,
                   std::shared_ptr<CaptureOutput> output,
                   std::shared_ptr<platform::SerialQueue> queue) {
  // Whatever the state held before (a halted stream) goes after the unlock.
  std::shared_ptr<platform::Stream> replacedStream;
  std::shared_ptr<CaptureOutput> replacedOutput;
  std::shared_ptr<platform::SerialQueue> replacedQueue;
  LockGuard guard(stateLock());
  CaptureState& s = state();
  if (s.generation != generation) return Commit::stale;
  replacedStream = std::exchange(s.stream, std::move(stream));
  replacedOutput = std::exchange(s.output, std::move(output));
  replacedQueue = std::exchange(s.queue, std::move(queue));
  // The stream may already have reported itself stopped under this generation,
  // which ended the start: it stays held (a stop hands it to the stop task), but
  // the state stays halted with the stream's error rather than claim a capture.
  if (stageOf(s) == CaptureStage::halted) return Commit::publishedHalted;
  s.isCapturing = true;
  s.isStarting = false;
  s.lastError.clear();
  return Commit::published;
}

void failStart(uint64_t generation, std::string errorText) {
  LockGuard guard(stateLock());
  CaptureState& s = state();
  if (s.generation != generation) return;
  s.lastError = std::move(errorText);
  s.isCapturing = false;
  s.isStarting = false;
  s.callback = nullptr;
  s.userData = nullptr;
}

std::shared_ptr<platform::Stream> stopCapture() {
  std::shared_ptr<platform::Stream> stream;
  std::shared_ptr<CaptureOutput> output;
  std::shared_ptr<platform::SerialQueue> queue;
  LockGuard guard(stateLock());
  CaptureState& s = state();
  advanceGeneration(s);
  stream = std::exchange(s.stream, nullptr);
  output = std::exchange(s.output, nullptr);
  queue = std::exchange(s.queue, nullptr);
  s.isCapturing = false;
  s.isStarting = false;
  s.callback = nullptr;
  s.userData = nullptr;
  return stream;
}

void streamStopped(uint64_t generation, std::string errorText) {
  LockGuard guard(stateLock());
  CaptureState& s = state();
  if (s.generation != generation) return;
  s.lastError = std::move(errorText);
  s.isCapturing = false;
  s.isStarting = false;
}

bool inForkedChild() {
  stateLock();  // installs the fork handlers, for a process that only listed displays
  return forkedChild.load();
}

void refuseInForkedChild(std::string errorText) {
  LockGuard guard(stateLock());
  CaptureState& s = state();
  s.lastError = std::move(errorText);
  s.isCapturing = false;
  s.isStarting = false;
}

bool isStartingOrCapturing() {
  LockGuard guard(stateLock());
  const CaptureStage stage = stageOf(state());
  return stage == CaptureStage::starting || stage == CaptureStage::capturing;
}

std::string lastErrorCopy() {
  LockGuard guard(stateLock());
  return state().lastError;
}

FrameTarget frameTarget(uint64_t generation) {
  LockGuard guard(stateLock());
  const CaptureState& s = state();
  if (s.generation != generation) return {};
  return {s.callback, s.userData};
}

}  // namespace ovc
