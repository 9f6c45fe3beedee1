#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "OrvantaCapture.h"
#include "platform/lock.h"
#include "platform/serial_queue.h"
#include "platform/stream.h"

namespace ovc {

class CaptureOutput;

// All mutable state of the library. Every field is read and written only while
// stateLock() is held.
struct CaptureState {
  std::shared_ptr<platform::Stream> stream;
  std::shared_ptr<CaptureOutput> output;
  std::shared_ptr<platform::SerialQueue> queue;
  bool isCapturing = false;
  bool isStarting = false;
  OVC_FrameCallback callback = nullptr;
  void* userData = nullptr;
  std::string lastError;
  // Advanced (wrapping) by every accepted start and every stop. Background work
  // carries the value of its start and acts only while it is still the state's.
  uint64_t generation = 0;
};

// The one lock; made on first use, never destroyed.
platform::Lock& stateLock();

// The one state; only with stateLock() held.
CaptureState& state();

// Advances the generation, wrapping at 2^64, and returns the new value.
inline uint64_t advanceGeneration(CaptureState& s) { return ++s.generation; }

}  // namespace ovc
