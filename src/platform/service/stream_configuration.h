#pragma once

#include <cstdint>

#include "platform/service/frame_time.h"
#include "platform/service/pixel_buffer.h"

namespace ovc::platform {

// How a stream captures. Made by the service; a property that is never set keeps
// its default. The setters are virtual so that a service can observe them.
class StreamConfiguration {
 public:
  virtual ~StreamConfiguration() = default;

  virtual void setWidth(int64_t width) { width_ = width; }
  virtual void setHeight(int64_t height) { height_ = height; }
  virtual void setPixelFormat(uint32_t format) { pixelFormat_ = format; }
  virtual void setMinimumFrameInterval(FrameTime interval) { minimumFrameInterval_ = interval; }
  virtual void setQueueDepth(int64_t depth) { queueDepth_ = depth; }
  virtual void setCapturesAudio(bool captures) { capturesAudio_ = captures; }
  virtual void setShowsCursor(bool shows) { showsCursor_ = shows; }

  // 0 means the display's own size.
  int64_t width() const { return width_; }
  int64_t height() const { return height_; }
  uint32_t pixelFormat() const { return pixelFormat_; }
  // A zero value or timescale means no minimum: as fast as the display changes.
  FrameTime minimumFrameInterval() const { return minimumFrameInterval_; }
  // How many frames may be in flight (queued or with the host) at once.
  int64_t queueDepth() const { return queueDepth_; }
  bool capturesAudio() const { return capturesAudio_; }
  bool showsCursor() const { return showsCursor_; }

 private:
  int64_t width_ = 0;
  int64_t height_ = 0;
  uint32_t pixelFormat_ = kPixelFormat32BGRA;
  FrameTime minimumFrameInterval_{};
  int64_t queueDepth_ = 3;
  bool capturesAudio_ = false;
  bool showsCursor_ = true;
};

}  // namespace ovc::platform
