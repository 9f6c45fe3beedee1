#pragma once

// Whose turn it is to use this program's grant (grant_file.h): one holder at
// a time, in this process and across the program's processes, from reading
// the token until the portal's answer is kept. A turn waits with no time
// limit: another run's user may take their time at its dialog.

#include <functional>
#include <optional>

#include "platform/portal/grant_file.h"

namespace ovc::platform::portal {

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
  void release();

 private:
  explicit GrantTurn(GrantLock lock) : lock_(std::move(lock)), held_(true) {}
  static void offer();

  GrantLock lock_;
  bool held_ = false;
};

}  // namespace ovc::platform::portal
