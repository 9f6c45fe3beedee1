#include "output/capture_output.h"

#include <limits>
#include <string>

#include "platform/runtime/log.h"
#include "platform/runtime/serial_queue.h"
#include "state/capture_state.h"

namespace ovc {
namespace {

bool fitsInt32(size_t value) {
  return value <= static_cast<size_t>(std::numeric_limits<int32_t>::max());
}

}  // namespace

void CaptureOutput::streamDidOutputSampleBuffer(
    const platform::Stream*, const std::shared_ptr<platform::SampleBuffer>& sample,
    platform::StreamOutputType type) {
  if (type != platform::StreamOutputType::screen) return;
  if (!sample || !sample->isValid()) return;
  // The caller holds the sample, and the sample its pixel buffer, for the whole call.
  const std::shared_ptr<platform::PixelBuffer>& pixels = sample->imageBuffer();
  if (!pixels) return;

  const auto [callback, userData] = frameTarget(generation_);
  if (!callback) return;

  pixels->lockBaseAddress(platform::PixelBufferLockFlags::readOnly);
  if (const uint8_t* base = pixels->baseAddress()) {
    const size_t width = pixels->width();
    const size_t height = pixels->height();
    const size_t bytesPerRow = pixels->bytesPerRow();
    // A frame the callback's 32-bit arguments cannot describe is dropped.
    if (fitsInt32(width) && fitsInt32(height) && fitsInt32(bytesPerRow)) {
      // However long the host keeps this thread, its other queues get threads.
      const platform::HostCall hostCall;
      callback(static_cast<int32_t>(width), static_cast<int32_t>(height), base,
               static_cast<int32_t>(bytesPerRow), userData);
    }
  }
  pixels->unlockBaseAddress(platform::PixelBufferLockFlags::readOnly);
}

void CaptureOutput::streamDidStopWithError(const platform::Stream*, const platform::Error& error) {
  // Made before the lock, so that the capture ends even when memory runs out.
  const std::string text = platform::textOrOutOfMemory([&] { return platform::describe(error); });
  streamStopped(generation_, platform::textOrOutOfMemory([&] { return text; }));
  platform::logLine("[OrvantaCapture] Stream stopped with error: ", text);
}

}  // namespace ovc
