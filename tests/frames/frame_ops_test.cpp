#include "platform/frames/frame_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "area_average.h"

namespace ovc::platform::frames {
namespace {

using ::ovc::frames::Image;

Image randomImage(int width, int height, uint32_t seed) {
  Image image(width, height);
  std::mt19937 random(seed);
  for (uint8_t& byte : image.bytes) byte = static_cast<uint8_t>(random());
  return image;
}

FrameView viewOf(Image& image) {
  return FrameView{image.bytes.data(), image.width, image.height, image.width * 4};
}

// Rows with padding after the pixels, filled with a mark that must survive.
struct PaddedFrame {
  static constexpr uint8_t kMark = 0x5a;
  int width, height, stride;
  std::vector<uint8_t> bytes;
  PaddedFrame(int w, int h, int padding)
      : width(w), height(h), stride(4 * w + padding), bytes(size_t(stride) * h, kMark) {}
  FrameView view() { return FrameView{bytes.data(), width, height, stride}; }
  uint8_t* pixel(int x, int y) { return &bytes[size_t(y) * stride + 4 * x]; }
  bool paddingIntact() const {
    for (int y = 0; y < height; ++y)
      for (int k = 4 * width; k < stride; ++k)
        if (bytes[size_t(y) * stride + k] != kMark) return false;
    return true;
  }
};

struct OpaqueCase {
  int width, height, padding;
};

class ForceOpaque : public ::testing::TestWithParam<OpaqueCase> {};

INSTANTIATE_TEST_SUITE_P(Widths, ForceOpaque,
                         ::testing::Values(OpaqueCase{1, 1, 0}, OpaqueCase{7, 3, 4},
                                           OpaqueCase{8, 2, 0}, OpaqueCase{9, 2, 12},
                                           OpaqueCase{33, 5, 60}, OpaqueCase{1920, 4, 0},
                                           OpaqueCase{1919, 3, 4}));

// Both passes set alpha to 0xFF and nothing else: colours and row padding stay.
TEST_P(ForceOpaque, SetsOnlyAlphaInBothPasses) {
  const OpaqueCase c = GetParam();
  PaddedFrame original(c.width, c.height, c.padding);
  std::mt19937 random(7);
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < 4 * c.width; ++x) original.pixel(0, y)[x] = static_cast<uint8_t>(random());

  for (const bool avx2 : {false, true}) {
    SCOPED_TRACE(avx2 ? "AVX2" : "portable");
    PaddedFrame frame = original;
    if (avx2) {
      if (!forceOpaqueAvx2(frame.view())) continue;  // not on this CPU
    } else {
      forceOpaquePortable(frame.view());
    }
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        const uint8_t* p = frame.pixel(x, y);
        const uint8_t* o = original.pixel(x, y);
        ASSERT_EQ(p[3], 0xff) << x << "," << y;
        ASSERT_TRUE(p[0] == o[0] && p[1] == o[1] && p[2] == o[2]) << x << "," << y;
      }
    EXPECT_TRUE(frame.paddingIntact());
  }
  PaddedFrame chosen = original, portable = original;
  forceOpaque(chosen.view());
  forceOpaquePortable(portable.view());
  EXPECT_EQ(chosen.bytes, portable.bytes);
}

struct CopyCase {
  int width, height, sourcePadding, targetPadding, sourceShift, targetShift;
};

class CopyOpaque : public ::testing::TestWithParam<CopyCase> {};

// Odd widths and paddings, and frames that start off any 32-byte boundary
// (shifted by whole pixels inside their allocation), as a producer's chunk
// offset and stride may put them.
INSTANTIATE_TEST_SUITE_P(Shapes, CopyOpaque,
                         ::testing::Values(CopyCase{1, 1, 0, 0, 0, 0}, CopyCase{7, 3, 4, 0, 1, 3},
                                           CopyCase{8, 2, 0, 0, 0, 0}, CopyCase{9, 4, 12, 8, 2, 5},
                                           CopyCase{17, 3, 0, 28, 7, 1},
                                           CopyCase{33, 5, 60, 4, 3, 6},
                                           CopyCase{1919, 3, 4, 4, 1, 7},
                                           CopyCase{1920, 2, 0, 0, 0, 0}));

// Every way gives the portable copy's result: colours kept, alpha 0xFF, and
// nothing written outside the target's pixels.
TEST_P(CopyOpaque, EveryWayCopiesOnlyThePixelsWithAlphaSet) {
  const CopyCase c = GetParam();
  const auto inside = [](PaddedFrame& frame, int shift) {
    FrameView view = frame.view();
    view.data += 4 * shift;
    view.width -= shift;
    return view;
  };
  PaddedFrame source(c.width + c.sourceShift, c.height, c.sourcePadding);
  std::mt19937 random(11);
  for (uint8_t& byte : source.bytes) byte = static_cast<uint8_t>(random());
  const FrameView from = inside(source, c.sourceShift);

  PaddedFrame expected(c.width + c.targetShift, c.height, c.targetPadding);
  copyOpaquePortable(from, inside(expected, c.targetShift));
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x) {
      const uint8_t* p = expected.pixel(c.targetShift + x, y);
      const uint8_t* o = source.pixel(c.sourceShift + x, y);
      ASSERT_TRUE(p[0] == o[0] && p[1] == o[1] && p[2] == o[2] && p[3] == 0xff) << x << "," << y;
    }
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.targetShift; ++x)
      ASSERT_EQ(*expected.pixel(x, y), PaddedFrame::kMark) << "before the frame, row " << y;
  ASSERT_TRUE(expected.paddingIntact());

  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "AVX2, streamed" : "AVX2");
    PaddedFrame target(c.width + c.targetShift, c.height, c.targetPadding);
    if (!copyOpaqueAvx2(from, inside(target, c.targetShift), stream)) GTEST_SKIP() << "no AVX2";
    EXPECT_EQ(target.bytes, expected.bytes);
  }
  PaddedFrame chosen(c.width + c.targetShift, c.height, c.targetPadding);
  copyOpaque(from, inside(chosen, c.targetShift));
  EXPECT_EQ(chosen.bytes, expected.bytes);
}

struct Sizes {
  int sourceWidth, sourceHeight, targetWidth, targetHeight;
  friend void PrintTo(const Sizes& s, std::ostream* out) {
    *out << s.sourceWidth << "x" << s.sourceHeight << "->" << s.targetWidth << "x"
         << s.targetHeight;
  }
};

class Scaling : public ::testing::TestWithParam<Sizes> {};

INSTANTIATE_TEST_SUITE_P(Ratios, Scaling,
                         ::testing::Values(Sizes{2880, 1800, 1920, 1200},  // 1.5
                                           Sizes{1920, 1080, 1280, 720},
                                           Sizes{3840, 2160, 1920, 1080},  // 2
                                           Sizes{1920, 1080, 1919, 1079},  // just below 1
                                           Sizes{1920, 1080, 640, 360},    // 3
                                           Sizes{1000, 700, 77, 31},       // large, uneven
                                           Sizes{7, 5, 3, 2}, Sizes{3, 1, 1, 1}, Sizes{1, 1, 3, 2},
                                           Sizes{100, 60, 150, 90},      // up
                                           Sizes{640, 480, 640, 480}));  // same size

// The weights of every target pixel sum to one exactly: a flat colour, any
// value in any channel, comes out unchanged, and the padding of both frames stays.
TEST_P(Scaling, KeepsAFlatColourExactly) {
  const Sizes s = GetParam();
  for (const uint32_t colour : {0x00000000u, 0xffffffffu, 0xff808080u, 0x01fe7f80u, 0x4e22a0ffu}) {
    SCOPED_TRACE(testing::Message() << std::hex << colour);
    PaddedFrame src(s.sourceWidth, s.sourceHeight, 8), dst(s.targetWidth, s.targetHeight, 12);
    for (int y = 0; y < src.height; ++y)
      for (int x = 0; x < src.width; ++x) std::memcpy(src.pixel(x, y), &colour, 4);
    FrameScaler scaler;
    ASSERT_TRUE(scaler.scale(src.view(), dst.view()));
    for (int y = 0; y < dst.height; ++y)
      for (int x = 0; x < dst.width; ++x) {
        uint32_t value;
        std::memcpy(&value, dst.pixel(x, y), 4);
        ASSERT_EQ(value, colour) << "at " << x << "," << y;
      }
    EXPECT_TRUE(src.paddingIntact());
    EXPECT_TRUE(dst.paddingIntact());
  }
}

// Noise is the hardest picture for fixed-point weights: every pixel differs
// from its neighbours by up to 255 levels. Beyond the final rounding to a
// level (at most 0.5) the weights may add only a trace.
TEST_P(Scaling, RandomFramesMatchTheExactAreaAverage) {
  const Sizes s = GetParam();
  const Image src = randomImage(s.sourceWidth, s.sourceHeight, 11);
  Image dst(s.targetWidth, s.targetHeight);
  Image srcCopy = src;
  FrameScaler scaler;
  ASSERT_TRUE(scaler.scale(viewOf(srcCopy), viewOf(dst)));
  const ::ovc::frames::ScaleError e = ::ovc::frames::errorAgainstAreaAverage(src, dst);
  EXPECT_LE(e.mean, 0.5);
  EXPECT_LT(e.worst, 0.6);
}

// Rescaling only the target rows that read changed source rows gives the
// same frame as scaling it all again: a changed row at each edge of a tap
// range and in between, alone or with its neighbours.
TEST_P(Scaling, OnlyChangedRowsGiveTheWholeScaleAgain) {
  const Sizes s = GetParam();
  for (const int changed : {0, 1, s.sourceHeight / 2, s.sourceHeight - 2, s.sourceHeight - 1}) {
    if (changed < 0) continue;  // a source of one row
    SCOPED_TRACE(testing::Message() << "row " << changed);
    Image src = randomImage(s.sourceWidth, s.sourceHeight, 5);
    Image partial(s.targetWidth, s.targetHeight), whole(s.targetWidth, s.targetHeight);
    FrameScaler scaler;
    ASSERT_TRUE(scaler.scale(viewOf(src), viewOf(partial)));
    std::vector<uint8_t> rows(size_t(s.sourceHeight), 0);
    for (int y = changed; y < std::min(changed + 2, s.sourceHeight); ++y) {
      rows[size_t(y)] = 1;
      uint8_t* row = &src.bytes[size_t(y) * 4 * s.sourceWidth];
      for (int x = 0; x < 4 * s.sourceWidth; ++x) row[x] ^= 0x5c;
    }
    ASSERT_TRUE(scaler.scale(viewOf(src), viewOf(partial), rows.data()));
    ASSERT_TRUE(FrameScaler().scale(viewOf(src), viewOf(whole)));
    EXPECT_EQ(partial.bytes, whole.bytes);
  }
}

// One scaler through changing sizes, as a capture through a monitor resize:
// the tables follow the sizes.
TEST(FrameScaler, FollowsChangingSizes) {
  FrameScaler scaler;
  for (const Sizes s : {Sizes{64, 48, 32, 24}, Sizes{90, 50, 40, 30}, Sizes{64, 48, 32, 24}}) {
    Image src = randomImage(s.sourceWidth, s.sourceHeight, 3);
    const Image reference = src;
    Image dst(s.targetWidth, s.targetHeight);
    ASSERT_TRUE(scaler.scale(viewOf(src), viewOf(dst)));
    EXPECT_LE(::ovc::frames::errorAgainstAreaAverage(reference, dst).mean, 0.5);
  }
}

TEST(FrameScaler, RefusesEmptySizes) {
  Image image(4, 4);
  FrameScaler scaler;
  for (const Sizes s :
       {Sizes{0, 4, 2, 2}, Sizes{4, 0, 2, 2}, Sizes{4, 4, 0, 2}, Sizes{4, 4, 2, -1}}) {
    EXPECT_FALSE(scaler.scale(FrameView{image.bytes.data(), s.sourceWidth, s.sourceHeight, 16},
                              FrameView{image.bytes.data(), s.targetWidth, s.targetHeight, 16}));
  }
}

}  // namespace
}  // namespace ovc::platform::frames
