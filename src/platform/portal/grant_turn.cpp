#include "platform/portal/grant_turn.h"

#include <deque>
#include <utility>

#include "platform/portal/glib_thread.h"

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

}  // namespace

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
    : lock_(std::move(other.lock_)), held_(std::exchange(other.held_, false)) {}

GrantTurn& GrantTurn::operator=(GrantTurn&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

GrantTurn::~GrantTurn() { release(); }

void GrantTurn::release() {
  if (!held_) return;
  held_ = false;
  lock_ = GrantLock();
  turns().taken = false;
  // Later, never inside the holder's own step.
  GlibThread::instance()->post([] { offer(); });
}

}  // namespace ovc::platform::portal
