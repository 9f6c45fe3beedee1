// RGBA frames (a producer's byte order) become BGRA, also in place and with
// rows longer than the pixels.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/frames/frame_ops.h"

namespace ovc::platform::frames {
namespace {

TEST(SwapRedBlue, TurnsRgbaIntoBgraInPlaceAndBetweenStrides) {
  constexpr int kWidth = 37, kHeight = 5;  // odd, so that no vector width fits evenly
  constexpr int kStride = kWidth * 4 + 12;
  std::vector<uint8_t> rgba(kStride * kHeight, 0xee);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &rgba[y * kStride + x * 4];
      p[0] = static_cast<uint8_t>(x);      // red
      p[1] = static_cast<uint8_t>(y);      // green
      p[2] = static_cast<uint8_t>(x + y);  // blue
      p[3] = static_cast<uint8_t>(200 + y);
    }
  }
  auto expectBgra = [](const std::vector<uint8_t>& frame, int stride) {
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const uint8_t* p = &frame[y * stride + x * 4];
        ASSERT_EQ(p[0], x + y) << x << "," << y;
        ASSERT_EQ(p[1], y);
        ASSERT_EQ(p[2], x);
        ASSERT_EQ(p[3], 200 + y);
      }
    }
  };

  std::vector<uint8_t> packed(kWidth * 4 * kHeight);
  swapRedBlue({rgba.data(), kWidth, kHeight, kStride},
              {packed.data(), kWidth, kHeight, kWidth * 4});
  expectBgra(packed, kWidth * 4);

  std::vector<uint8_t> same = rgba;
  const FrameView view{same.data(), kWidth, kHeight, kStride};
  swapRedBlue(view, view);
  expectBgra(same, kStride);
  EXPECT_EQ(same[kWidth * 4], 0xee) << "the bytes past a row's pixels are left alone";
}

}  // namespace
}  // namespace ovc::platform::frames
