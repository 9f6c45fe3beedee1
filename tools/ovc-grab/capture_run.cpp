#include "capture_run.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "OrvantaCapture.h"
#include "frame_sink.h"
#include "png_file.h"
#include "progress.h"
#include "raw_writer.h"
#include "signal_watcher.h"

namespace ovc::grab {
namespace {

// Long enough for a slow X server, short enough that a dead one is noticed.
constexpr auto kFirstFrameTimeout = std::chrono::seconds(5);
// A start that restores a kept grant has its first frame well before this;
// one without a frame by then waits for the user.
constexpr auto kDialogNoticeAfter = std::chrono::seconds(1);
// How often the main thread looks whether the capture is still running.
constexpr auto kPollEvery = std::chrono::milliseconds(100);
// After this long without a new frame, a --frames run says why none comes.
constexpr auto kStillNotice = std::chrono::seconds(1);
// The raw output queue: a few frames, and not much memory at large sizes.
constexpr size_t kRawQueueFrames = 8;
constexpr size_t kRawQueueBytes = size_t(128) << 20;

enum class Ending { Done, Signal, ReaderGone, WriteFailed, StartFailed, Stopped, NoFrame };

// In a Wayland session the library captures through the desktop portal,
// whose start includes the desktop's sharing dialog: the user may take any
// time to answer, and a start that is pending tells nothing of whether it
// waits for the user or for the first frame. There the start is waited for
// as long as it runs; it ends by itself when the user declines or the desktop
// fails it.
bool startMayAskTheUser() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return wayland && *wayland;
}

// Whether the desktop has answered this process's start: from then on the
// listing holds the screens it shares (it never asks the user itself).
bool desktopAnswered() {
  int32_t kind = OVC_DISPLAYS_ALL;
  return OVC_ListDisplays(nullptr, 0, &kind, nullptr, 0) > 0 && kind == OVC_DISPLAYS_GRANTED;
}

std::string lastError() {
  const char* text = OVC_GetLastError();
  if (!text) return "(out of memory reading the last error)";
  std::string copy = text;
  std::free(const_cast<char*>(text));
  return copy;
}

}  // namespace

int runCapture(const Options& o) {
  std::FILE* const report = writesToStdout(o) ? stderr : stdout;
  const bool interactive = isatty(STDERR_FILENO) == 1;

  static std::atomic<FrameSink*> currentSink{nullptr};
  auto requestStop = [] {
    if (FrameSink* s = currentSink.load()) s->requestStop();
  };

  // First, so that every thread started later (the library's too) inherits the blocked signals.
  SignalWatcher signals([requestStop](int) { requestStop(); });
  std::unique_ptr<RawWriter> raw;
  if (o.raw) {
    raw = std::make_unique<RawWriter>(STDOUT_FILENO, kRawQueueFrames, kRawQueueBytes, requestStop,
                                      o.variableRate ? 0 : o.fps);
  }
  // Never destroyed: one callback may still arrive after OVC_StopCapture
  // returns, and the library offers no way to wait for it.
  FrameSink* const sink = new FrameSink(
      {.keepLastFrame = !o.pngPath.empty(), .raw = raw.get(), .frameLimit = o.frames});
  currentSink = sink;

  const Clock::time_point started = Clock::now();
  OVC_StartCapture(o.displayID, o.maxWidth, o.maxHeight, o.fps, &FrameSink::onFrame, sink);

  std::unique_ptr<ProgressLine> progress;
  if (interactive) progress = std::make_unique<ProgressLine>(stderr);
  const auto duration = o.seconds ? std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(*o.seconds))
                                  : Clock::duration::zero();

  const bool mayAskTheUser = startMayAskTheUser();
  bool saidWaiting = false;
  bool answered = false;  // the desktop's dialog is over, or never came
  bool saidAnswered = false;
  Ending ending = Ending::Done;
  FrameCounts counts;
  bool stillNoticeGiven = false;
  for (;;) {
    Clock::time_point deadline = Clock::now() + kPollEvery;
    if (!counts.first && !mayAskTheUser) {
      deadline = std::min(deadline, started + kFirstFrameTimeout);
    } else if (o.seconds) {
      deadline = std::min(deadline, *counts.first + duration);
    }
    counts = sink->waitUntil(deadline);
    const Clock::time_point now = Clock::now();

    if (signals.received() != 0) {
      ending = Ending::Signal;
      break;
    }
    if (raw && raw->outcome() != RawWriter::Outcome::Running) {
      ending = raw->outcome() == RawWriter::Outcome::ReaderGone ? Ending::ReaderGone
                                                                : Ending::WriteFailed;
      break;
    }
    if ((o.frames && counts.kept >= *o.frames) ||
        (o.seconds && counts.first && now >= *counts.first + duration)) {
      break;
    }
    if (!OVC_IsCapturing()) {
      if (mayAskTheUser && !answered) answered = desktopAnswered();
      ending = counts.received > 0 || answered ? Ending::Stopped : Ending::StartFailed;
      break;
    }
    if (!counts.first && !mayAskTheUser && now >= started + kFirstFrameTimeout) {
      ending = Ending::NoFrame;
      break;
    }
    if (o.frames && counts.last && !stillNoticeGiven && now - *counts.last >= kStillNotice) {
      stillNoticeGiven = true;
      if (progress) progress->clear();
      std::fprintf(stderr,
                   "ovc-grab: %lld of %lld frames so far, none new for a second: frames come "
                   "only when the screen changes\n",
                   static_cast<long long>(counts.kept), static_cast<long long>(*o.frames));
    }
    if (!counts.first && mayAskTheUser && now >= started + kDialogNoticeAfter) {
      if (!answered) answered = desktopAnswered();
      const char* notice = nullptr;
      if (!answered && !saidWaiting) {
        saidWaiting = true;
        notice = "waiting for the desktop's sharing dialog";
      } else if (answered && !saidAnswered) {
        saidAnswered = true;
        notice = "the desktop shares the screen; waiting for its first frame";
      }
      if (notice) {
        if (progress) progress->clear();
        std::fprintf(stderr, "ovc-grab: %s\n", notice);
      }
    }
    if (progress) progress->update(now, counts);
  }

  const std::string error = lastError();
  OVC_StopCapture();
  const Clock::time_point ended = Clock::now();
  const Frame last = sink->close();
  counts = sink->counts();
  if (raw) {
    raw->finish(ended);
    counts.dropped += raw->intervalsSkipped();
  }
  if (progress) progress->clear();

  int status = 0;
  if (!o.pngPath.empty() && !last.empty()) {
    if (const std::string failure = writePng(o.pngPath, last); !failure.empty()) {
      std::fprintf(stderr, "ovc-grab: cannot write the PNG: %s\n", failure.c_str());
      status = 1;
    }
  }
  if (counts.received > 0 || ending == Ending::Done || ending == Ending::Signal) {
    std::fprintf(report, "%s\n", summaryLine(counts, ended).c_str());
    std::fflush(report);
  }

  switch (ending) {
    case Ending::Done: break;
    case Ending::Signal:
      if (counts.received == 0) status = 1;  // interrupted before any frame: nothing was captured
      break;
    case Ending::ReaderGone:
      std::fprintf(stderr, "ovc-grab: the reader closed the output\n");
      break;
    case Ending::WriteFailed:
      std::fprintf(stderr, "ovc-grab: cannot write frames: %s\n", std::strerror(raw->error()));
      status = 1;
      break;
    case Ending::StartFailed:
    case Ending::Stopped:
      std::fprintf(stderr, "ovc-grab: the capture %s: %s\n",
                   ending == Ending::StartFailed ? "did not start"
                   : counts.received == 0        ? "ended without a frame"
                                                 : "stopped",
                   error.empty() ? "(no error text)" : error.c_str());
      status = 1;
      break;
    case Ending::NoFrame:
      std::fprintf(stderr, "ovc-grab: no frame within %lld s%s%s\n",
                   static_cast<long long>(kFirstFrameTimeout.count()),
                   error.empty() ? "" : "; last error: ", error.c_str());
      status = 1;
      break;
  }
  return status;
}

}  // namespace ovc::grab
