#pragma once

#include <memory>

#include "platform/frame_time.h"
#include "platform/pixel_buffer.h"

namespace ovc::platform {

// One sample of a stream: its validity, its image (if any) and its presentation time.
class SampleBuffer {
 public:
  SampleBuffer(bool valid, std::shared_ptr<PixelBuffer> imageBuffer, FrameTime presentationTime)
      : valid_(valid), imageBuffer_(std::move(imageBuffer)), presentationTime_(presentationTime) {}

  bool isValid() const { return valid_; }
  // The sample's pixel buffer, or null when the sample carries no image.
  const std::shared_ptr<PixelBuffer>& imageBuffer() const { return imageBuffer_; }
  FrameTime presentationTime() const { return presentationTime_; }

 private:
  bool valid_;
  std::shared_ptr<PixelBuffer> imageBuffer_;
  FrameTime presentationTime_;
};

}  // namespace ovc::platform
