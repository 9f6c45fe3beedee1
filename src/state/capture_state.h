#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "OrvantaCapture.h"
#include "platform/runtime/lock.h"
#include "platform/runtime/serial_queue.h"
#include "platform/runtime/thread_annotations.h"
#include "platform/service/stream.h"

namespace ovc {

class CaptureOutput;

// The one lock; made on first use, never destroyed.
platform::Lock& stateLock();

// All mutable state of the library. Every field is read and written only while
// stateLock() is held, and only by the transitions below (tests look in through
// state()).
struct CaptureState {
  std::shared_ptr<platform::Stream> stream GUARDED_BY(stateLock());
  std::shared_ptr<CaptureOutput> output GUARDED_BY(stateLock());
  std::shared_ptr<platform::SerialQueue> queue GUARDED_BY(stateLock());
  bool isCapturing GUARDED_BY(stateLock()) = false;
  bool isStarting GUARDED_BY(stateLock()) = false;
  OVC_FrameCallback callback GUARDED_BY(stateLock()) = nullptr;
  void* userData GUARDED_BY(stateLock()) = nullptr;
  std::string lastError GUARDED_BY(stateLock());
  // Advanced (wrapping) by every accepted start and every stop. Background work
  // carries the value of its start and acts only while it is still the state's.
  uint64_t generation GUARDED_BY(stateLock()) = 0;
};

// The one state; its fields only with stateLock() held.
CaptureState& state();

// The four stages of a capture, as the two flags and the held stream tell them
// apart. Halted has the flags of idle, but still holds the stream that stopped
// by itself (with its output, queue, callback and user pointer) until a stop
// hands it on or a commit replaces it.
enum class CaptureStage { idle, starting, capturing, halted };
CaptureStage stageOf(const CaptureState& s) REQUIRES(stateLock());

// The transitions. Each takes stateLock() once, for field reads and writes only;
// whatever the state lets go of is released after the lock. Those that carry a
// generation act only while it is still the state's.

// OVC_StartCapture: in idle or halted the start is accepted (starting, the
// callback and user pointer stored, lastError emptied) and its generation
// returned; in starting or capturing it is refused (lastError := `refusal`).
std::optional<uint64_t> requestStart(OVC_FrameCallback callback, void* userData,
                                     std::string refusal) EXCLUDES(stateLock());

// The commit step of a started stream: publishes the stream, its output and its
// queue. `published` (now capturing, lastError emptied), `publishedHalted` (the
// stream already reported itself stopped under this generation: held, but the
// state stays halted with its error) or `stale` (nothing written).
enum class Commit { published, publishedHalted, stale };
Commit commitStart(uint64_t generation, std::shared_ptr<platform::Stream> stream,
                   std::shared_ptr<CaptureOutput> output,
                   std::shared_ptr<platform::SerialQueue> queue) EXCLUDES(stateLock());

// The start-failure handler: back to idle with `errorText` as lastError and the
// callback and user pointer cleared; a halted stream stays held.
void failStart(uint64_t generation, std::string errorText) EXCLUDES(stateLock());

// OVC_StopCapture, from any stage: a new generation, idle, and the held stream
// (or null) returned for the stop task. lastError stays.
std::shared_ptr<platform::Stream> stopCapture() EXCLUDES(stateLock());

// The service stopped the output's stream by itself: halted, with `errorText`
// as lastError; everything held stays.
void streamStopped(uint64_t generation, std::string errorText) EXCLUDES(stateLock());

// The fork child's reset is in capture_state.cpp, beside the fork handlers.
// True in a child of fork() of a process that had used the library: none of
// its threads exist there, so nothing may wait for them.
bool inForkedChild();
// A start in such a child: refused at once, with `errorText` as lastError.
void refuseInForkedChild(std::string errorText) EXCLUDES(stateLock());

// Reads. OVC_IsCapturing: true while starting or capturing.
bool isStartingOrCapturing() EXCLUDES(stateLock());
// OVC_GetLastError: a copy of lastError.
std::string lastErrorCopy() EXCLUDES(stateLock());
// Frame delivery: the callback and user pointer while `generation` is current,
// nulls otherwise.
struct FrameTarget {
  OVC_FrameCallback callback = nullptr;
  void* userData = nullptr;
};
FrameTarget frameTarget(uint64_t generation) EXCLUDES(stateLock());

}  // namespace ovc
