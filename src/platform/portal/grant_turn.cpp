#include "platform/portal/grant_turn.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/portal/glib_thread.h"
#include "platform/runtime/lock.h"

namespace ovc::platform::portal {
namespace {

// While another process holds the lock, it is tried again this often: flock
// says nothing when it comes free, and a wait in a thread of its own could
// not be called off.
constexpr unsigned kRetryEveryMs = 10;

// On the GLib thread only, like every turn.
struct Turns {
  std::deque<GrantTurn::Ready> waiting;
  bool taken = false;     // a turn of this process is out
  bool retrying = false;  // a retry is posted
};

Turns& turns() {
  static auto* all = new Turns;
  return *all;
}

// The tokens out in requests, which the process's exit waits for. Never
// destroyed: the exit handler uses it after the statics are gone.
struct TokensOut {
  Lock lock;
  std::condition_variable back;
  int out GUARDED_BY(lock) = 0;
  bool exiting GUARDED_BY(lock) = false;
  std::atomic<pid_t> process{0};  // set once, before the exit handler is registered
};

TokensOut& tokensOut() {
  static auto* all = new TokensOut;
  return *all;
}

// At exit, on the exiting thread: until every token out is back, or the
// bound. A child of fork() inherits the handler but none of the requests.
void waitForTokensOut() {
  TokensOut& all = tokensOut();
  if (getpid() != all.process) return;
  LockGuard held(all.lock);
  all.exiting = true;
  const auto deadline = std::chrono::steady_clock::now() + kExitWaitForToken;
  while (all.out > 0 && held.waitUntil(all.back, deadline)) {
  }
}

}  // namespace

bool GrantTurn::sendToken() {
  static std::once_flag registered;
  // Registered late, so that it runs early at exit, before what the GLib
  // thread's answer still needs is destroyed.
  std::call_once(registered, [] {
    tokensOut().process = getpid();
    std::atexit(waitForTokensOut);
  });
  TokensOut& all = tokensOut();
  LockGuard held(all.lock);
  if (all.exiting || !held_) return false;
  if (!tokenOut_) ++all.out;
  tokenOut_ = true;
  return true;
}

void GrantTurn::await(Ready ready) {
  turns().waiting.push_back(std::move(ready));
  offer();
}

// Hands the turn to the first waiter when nobody here holds it and the
// program's other processes let go of the lock.
void GrantTurn::offer() {
  Turns& all = turns();
  if (all.taken || all.retrying || all.waiting.empty()) return;
  std::optional<GrantLock> lock = tryLockGrant();
  if (!lock) {
    all.retrying = true;
    GlibThread::instance()->postDelayed(kRetryEveryMs, [] {
      turns().retrying = false;
      offer();
    });
    return;
  }
  all.taken = true;
  Ready ready = std::move(all.waiting.front());
  all.waiting.pop_front();
  ready(GrantTurn(std::move(*lock)));
}

GrantTurn::GrantTurn(GrantTurn&& other) noexcept
    : lock_(std::move(other.lock_)),
      held_(std::exchange(other.held_, false)),
      tokenOut_(std::exchange(other.tokenOut_, false)) {}

GrantTurn& GrantTurn::operator=(GrantTurn&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
    held_ = std::exchange(other.held_, false);
    tokenOut_ = std::exchange(other.tokenOut_, false);
  }
  return *this;
}

GrantTurn::~GrantTurn() { release(); }

void GrantTurn::release() {
  if (!held_) return;
  held_ = false;
  // The answer is kept (or the token dropped) by now: the file says what
  // the portal holds, and an exit that waits for it may go on.
  if (std::exchange(tokenOut_, false)) {
    TokensOut& all = tokensOut();
    LockGuard held(all.lock);
    --all.out;
    all.back.notify_all();
  }
  lock_ = GrantLock();
  turns().taken = false;
  // Later, never inside the holder's own step.
  GlibThread::instance()->post([] { offer(); });
}

}  // namespace ovc::platform::portal
