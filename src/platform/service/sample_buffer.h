#pragma once

#include <memory>

#include "platform/service/pixel_buffer.h"

namespace ovc::platform {

// One sample of a stream: its validity and its image, if any.
class SampleBuffer {
 public:
  SampleBuffer(bool valid, std::shared_ptr<PixelBuffer> imageBuffer)
      : valid_(valid), imageBuffer_(std::move(imageBuffer)) {}

  bool isValid() const { return valid_; }
  // The sample's pixel buffer, or null when the sample carries no image.
  const std::shared_ptr<PixelBuffer>& imageBuffer() const { return imageBuffer_; }

 private:
  bool valid_;
  std::shared_ptr<PixelBuffer> imageBuffer_;
};

}  // namespace ovc::platform
