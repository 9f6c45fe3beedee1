#pragma once

// Whether the pointer has moved, from XInput 2 events instead of a question
// per frame: raw motion (every move of a device, whatever window is under
// it) and motion over the root window (which warps also send). Probed once
// per stream; without XInput 2 2.1 the pointer has to be asked every frame.

#include <cstdint>

#include "platform/x11/x11_connection.h"

namespace ovc::platform::x11 {

class PointerMotion {
 public:
  explicit PointerMotion(const Connection& x);

  // False without XInput 2: then nothing says when the pointer moves.
  bool available() const { return available_; }
  // True when motion events came since the last taken(); always true without
  // XInput 2.
  bool moved();
  void taken();

 private:
  uint64_t received() const;

  const Connection& x_;
  bool available_ = false;
  uint8_t extension_ = 0;
  uint64_t seen_ = 0;
};

// For the tests: streams set up from now on act as if the server had no
// XInput 2, so that the fallback runs on a server that has it.
void ignoreXInputForTesting(bool ignore);

}  // namespace ovc::platform::x11
