#include "state/capture_state.h"

namespace ovc {

// Function-local statics: made exactly once, by whichever thread comes first,
// and never destroyed, since background threads may use them during exit.
platform::Lock& stateLock() {
  static auto* lock = new platform::Lock;
  return *lock;
}

CaptureState& state() {
  static auto* captureState = new CaptureState;
  return *captureState;
}

}  // namespace ovc
