// Copying delivered frames and writing them out: rows are stepped by the
// stride, padding never leaks into the output, BGRA becomes RGBA with alpha kept.
#include <png.h>

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame.h"
#include "png_file.h"

namespace ovc::grab {
namespace {

// A frame as the library could deliver it: rows `padding` bytes longer than the
// pixels, the padding filled with a marker, and the buffer ending right after
// the last pixel (so that reading past it shows up under AddressSanitizer).
struct DeliveredFrame {
  int32_t width, height, stride;
  std::vector<uint8_t> bytes;

  DeliveredFrame(int32_t w, int32_t h, int32_t padding)
      : width(w), height(h), stride(w * 4 + padding) {
    bytes.assign(size_t(stride) * size_t(h - 1) + size_t(w) * 4, 0xEE);
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        uint8_t* p = &bytes[size_t(y) * size_t(stride) + size_t(x) * 4];
        p[0] = uint8_t(x * 7);        // blue
        p[1] = uint8_t(y * 13);       // green
        p[2] = uint8_t(x + y);        // red
        p[3] = uint8_t(255 - x - y);  // alpha, not all opaque
      }
    }
  }
  const uint8_t* pixel(int32_t x, int32_t y) const {
    return &bytes[size_t(y) * size_t(stride) + size_t(x) * 4];
  }
};

TEST(FrameCopyTest, PackedCopyDropsThePadding) {
  const DeliveredFrame in(5, 3, 12);
  Frame out;
  copyFrame(out, in.width, in.height, in.bytes.data(), in.stride, /*packed=*/true);
  EXPECT_EQ(out.stride, 20);
  ASSERT_EQ(out.pixels.size(), 5u * 3 * 4);
  for (int32_t y = 0; y < 3; ++y) {
    EXPECT_EQ(std::memcmp(&out.pixels[size_t(y) * 20], in.pixel(0, y), 20), 0) << "row " << y;
  }
}

TEST(FrameCopyTest, UnpackedCopyKeepsTheStrideAndReusesTheBuffer) {
  const DeliveredFrame big(6, 4, 8);
  const DeliveredFrame small(3, 2, 4);
  Frame out;
  copyFrame(out, big.width, big.height, big.bytes.data(), big.stride, /*packed=*/false);
  EXPECT_EQ(out.stride, big.stride);
  EXPECT_EQ(out.pixels, big.bytes);
  // A smaller frame afterwards: nothing of the bigger one is left over.
  copyFrame(out, small.width, small.height, small.bytes.data(), small.stride, /*packed=*/false);
  EXPECT_EQ(out.width, 3);
  EXPECT_EQ(out.height, 2);
  EXPECT_EQ(out.stride, small.stride);
  EXPECT_EQ(out.pixels, small.bytes);
}

class PngFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/ovc-grab-png-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = name;
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // The file's pixels as RGBA, read back with libpng.
  std::vector<uint8_t> readRgba(png_uint_32& width, png_uint_32& height) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_file(&image, path_.c_str())) << image.message;
    // The file itself must hold an alpha channel, not only the reader's output.
    EXPECT_NE(image.format & PNG_FORMAT_FLAG_ALPHA, 0u);
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << image.message;
    width = image.width;
    height = image.height;
    return pixels;
  }

  std::string path_;
};

TEST_F(PngFileTest, WritesRgbaRowsSteppedByTheStride) {
  const DeliveredFrame in(7, 5, 36);
  Frame frame;
  copyFrame(frame, in.width, in.height, in.bytes.data(), in.stride, /*packed=*/false);
  ASSERT_EQ(writePng(path_, frame), "");

  png_uint_32 width = 0, height = 0;
  const std::vector<uint8_t> rgba = readRgba(width, height);
  ASSERT_EQ(width, 7u);
  ASSERT_EQ(height, 5u);
  for (int32_t y = 0; y < 5; ++y) {
    for (int32_t x = 0; x < 7; ++x) {
      const uint8_t* bgra = in.pixel(x, y);
      const uint8_t* got = &rgba[(size_t(y) * 7 + size_t(x)) * 4];
      ASSERT_EQ(got[0], bgra[2]) << x << "," << y;
      ASSERT_EQ(got[1], bgra[1]) << x << "," << y;
      ASSERT_EQ(got[2], bgra[0]) << x << "," << y;
      ASSERT_EQ(got[3], bgra[3]) << x << "," << y;
    }
  }
}

TEST_F(PngFileTest, ReportsWhatWentWrong) {
  Frame frame;
  EXPECT_NE(writePng(path_, frame), "");  // nothing captured
  const DeliveredFrame in(2, 2, 0);
  copyFrame(frame, in.width, in.height, in.bytes.data(), in.stride, /*packed=*/false);
  const std::string error = writePng("/nonexistent-dir/x.png", frame);
  EXPECT_NE(error.find("/nonexistent-dir/x.png"), std::string::npos) << error;
}

}  // namespace
}  // namespace ovc::grab
