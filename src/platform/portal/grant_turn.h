#pragma once

// Whose turn it is to use this program's grant (grant_file.h): one holder at
// a time, in this process and across the program's processes, from reading
// the token until the portal's answer is kept. A turn waits with no time
// limit: another run's user may take their time at its dialog.
//
// The token is out from the moment a request carries it until the turn
// ends: the portal deletes it on receipt and stores it again only once the
// session's Start is answered. A process that ends in between loses the
// grant, and its program's next run is asked again; so the process's exit
// (exit(), a return from main) waits for tokens that are out, for at most
// kExitWaitForToken, and a turn taken while the process exits sends none.

#include <chrono>
#include <functional>
#include <optional>

#include "platform/portal/grant_file.h"

namespace ovc::platform::portal {

// A restore's Start is answered in tens of milliseconds; this leaves room
// for a loaded machine. A Start that takes longer has a dialog up: that
// token was not restored, and nothing is lost by ending.
inline constexpr auto kExitWaitForToken = std::chrono::seconds(2);

class GrantTurn {
 public:
  using Ready = std::function<void(GrantTurn)>;

  // On the GLib thread: `ready` gets the turn there, once every earlier
  // holder has let go of it.
  static void await(Ready ready);

  GrantTurn() = default;  // no turn
  GrantTurn(GrantTurn&& other) noexcept;
  GrantTurn& operator=(GrantTurn&& other) noexcept;
  GrantTurn(const GrantTurn&) = delete;
  GrantTurn& operator=(const GrantTurn&) = delete;
  // On the GLib thread; letting go hands the turn to the next in this process.
  ~GrantTurn();

  explicit operator bool() const { return held_; }
  // Before a request carries the token: marks it out until the turn ends.
  // False once the process is exiting: then the token must stay unsent.
  [[nodiscard]] bool sendToken();
  void release();

 private:
  explicit GrantTurn(GrantLock lock) : lock_(std::move(lock)), held_(true) {}
  static void offer();

  GrantLock lock_;
  bool held_ = false;
  bool tokenOut_ = false;
};

}  // namespace ovc::platform::portal
