// Screen pixels of every layout made into opaque BGRA, checked against the
// rules written out here by hand: channel order, expansion and rounding,
// alpha, and the padding after each row.

#include "platform/frames/pixel_conversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace ovc::platform::frames {
namespace {

// 5 bits: v << 3 | v >> 2; 6 bits: v << 2 | v >> 4; 10 bits rounded.
uint8_t by5(uint32_t v) { return static_cast<uint8_t>(v << 3 | v >> 2); }
uint8_t by6(uint32_t v) { return static_cast<uint8_t>(v << 2 | v >> 4); }
// Adding 511, half of 1023 rounded down, before the division makes it round to the nearest level:
// 512 gives 131071 / 1023 = 128, and 1023 gives 255.
uint8_t by10(uint32_t v) { return static_cast<uint8_t>((v * 255 + 511) / 1023); }

// Packs the colour as a 32-bit word with alpha on top. In little-endian memory its bytes lie blue,
// green, red, alpha, so it can be compared directly with four destination bytes copied into a
// uint32_t.
uint32_t bgra(uint8_t r, uint8_t g, uint8_t b) {
  return 0xff000000u | uint32_t{r} << 16 | uint32_t{g} << 8 | b;
}

// One row of the test table. `make` builds a fresh conversion for each test, so no colormap
// carries over, and `expected` works the result out independently from the raw pixel value.
struct Layout {
  std::string name;
  std::function<PixelConversion()> make;
  int bytes;
  std::function<uint32_t(uint32_t pixel)> expected;  // the pixel as BGRA
};

// Every value of a 16-bit pixel appears; wider ones are sampled.
uint32_t pixelFor(int i, int bytes) {
  if (bytes == 1) return static_cast<uint32_t>(i) & 0xff;
  // 7919 is odd, so multiplying by it modulo 65536 repeats no value within 65536 consecutive
  // indices. The 2-byte frame has 2052 * 33 = 67716 pixels, enough to reach them all; a smaller
  // frame would lose that coverage.
  if (bytes == 2) return static_cast<uint32_t>(i * 7919) & 0xffff;
  // The unsigned product wraps, and the large odd factor spreads small indices over the high bits
  // too, so the top channels vary as well as the lowest.
  return static_cast<uint32_t>(i) * 2654435761u;
}

// Each channel follows a different ramp, so a swapped channel or a wrong index shows up as a wrong
// colour. Red wraps at 16 bits: entry 85 is 65535 and entry 86 is 770. An entry depends on its
// index alone, not on `size`, so the expectations can rebuild the same map.
std::vector<ColormapEntry> rampColormap(int size) {
  std::vector<ColormapEntry> entries;
  for (int i = 0; i < size; ++i) {
    entries.push_back({static_cast<uint16_t>(i * 257 * 3), static_cast<uint16_t>(0xffff - i * 97),
                       static_cast<uint16_t>(i * 131 + 0x80)});
  }
  return entries;
}
// Rounds to the nearest level instead of taking the high byte: 128 becomes 0, but 129 already
// becomes 1. The largest sum, 65535 * 255 + 32767, fits in 32 bits.
uint8_t to8(uint16_t v) { return static_cast<uint8_t>((v * 255u + 32767) / 65535); }

class Conversion : public ::testing::TestWithParam<Layout> {};

TEST_P(Conversion, EveryPixelBecomesItsColourOpaque) {
  const Layout& layout = GetParam();
  PixelConversion conversion = layout.make();
  // The colormap has to be in place before convert. The conversion itself says how many entries it
  // needs, since that differs between layouts.
  if (conversion.usesColormap()) conversion.setColormap(rampColormap(conversion.colormapSize()));
  ASSERT_EQ(conversion.bytesPerPixel(), layout.bytes);
  // Odd width, rows padded as the server pads them, and a margin after each
  // destination row that must stay untouched.
  const int width = 4099 / layout.bytes + 3, height = layout.bytes == 2 ? 33 : 17;
  // Rounds the row up to a multiple of four bytes: 4102 one-byte pixels take 4104 bytes, while
  // 2052 two-byte pixels fill 4104 exactly.
  const int srcStride = (width * layout.bytes + 3) / 4 * 4;
  const int dstStride = width * 4 + 12;
  std::vector<uint8_t> src(static_cast<size_t>(srcStride) * height, 0xa5);
  std::vector<uint8_t> dst(static_cast<size_t>(dstStride) * height, 0x3c);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t p = pixelFor(y * width + x, layout.bytes);
      // Copies only the low `bytes` bytes of the value, which on a little-endian machine are the
      // whole pixel.
      std::memcpy(&src[static_cast<size_t>(y) * srcStride + x * layout.bytes], &p, layout.bytes);
    }
  }
  conversion.convert(src.data(), srcStride, {dst.data(), width, height, dstStride});
  int wrong = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t p = pixelFor(y * width + x, layout.bytes);
      uint32_t got;
      std::memcpy(&got, &dst[static_cast<size_t>(y) * dstStride + 4 * x], 4);
      // The counter rises only on a mismatch, because && skips it otherwise. The first five are
      // printed and the rest merely counted, so a broken layout does not flood the log; the check
      // after the loops still fails on the total.
      if (got != layout.expected(p) && wrong++ < 5) {
        ADD_FAILURE() << "pixel " << std::hex << p << " at " << std::dec << x << "," << y
                      << " became " << std::hex << got << ", not " << layout.expected(p);
      }
    }
    for (int i = width * 4; i < dstStride; ++i) {
      ASSERT_EQ(dst[static_cast<size_t>(y) * dstStride + i], 0x3c) << "written past row " << y;
    }
  }
  EXPECT_EQ(wrong, 0);
}

// The last argument names each test after its layout, so names must be unique and hold only
// characters that gtest accepts.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Conversion,
    ::testing::Values(
        Layout{"bgra", [] { return PixelConversion::channels(32, 0xff0000, 0xff00, 0xff); }, 4,
               [](uint32_t p) { return p | 0xff000000u; }},
        Layout{"rgbx", [] { return PixelConversion::channels(32, 0xff, 0xff00, 0xff0000); }, 4,
               [](uint32_t p) { return bgra(p & 0xff, p >> 8 & 0xff, p >> 16 & 0xff); }},
        Layout{"rgb565", [] { return PixelConversion::channels(16, 0xf800, 0x07e0, 0x1f); }, 2,
               [](uint32_t p) { return bgra(by5(p >> 11), by6(p >> 5 & 0x3f), by5(p & 0x1f)); }},
        // The top bit is undefined at depth 15: set or not, alpha is 0xff.
        Layout{"rgb555", [] { return PixelConversion::channels(16, 0x7c00, 0x03e0, 0x1f); }, 2,
               [](uint32_t p) {
                 return bgra(by5(p >> 10 & 0x1f), by5(p >> 5 & 0x1f), by5(p & 0x1f));
               }},
        Layout{"bgr565", [] { return PixelConversion::channels(16, 0x1f, 0x07e0, 0xf800); }, 2,
               [](uint32_t p) { return bgra(by5(p & 0x1f), by6(p >> 5 & 0x3f), by5(p >> 11)); }},
        Layout{"x2rgb10", [] { return PixelConversion::channels(32, 0x3ff00000, 0xffc00, 0x3ff); },
               4,
               [](uint32_t p) {
                 // The two bits above red are masked off and must not affect the result.
                 return bgra(by10(p >> 20 & 0x3ff), by10(p >> 10 & 0x3ff), by10(p & 0x3ff));
               }},
        Layout{"indexed", [] { return PixelConversion::indexed(); }, 1,
               [](uint32_t p) {
                 // The pixel needs no mask here: pixelFor keeps one-byte values below 256, the
                 // size of the map.
                 const ColormapEntry e = rampColormap(256)[p];
                 return bgra(to8(e.red), to8(e.green), to8(e.blue));
               }},
        Layout{"direct24", [] { return PixelConversion::directColor(32, 0xff0000, 0xff00, 0xff); },
               4,
               [](uint32_t p) {
                 const auto map = rampColormap(256);
                 return bgra(to8(map[p >> 16 & 0xff].red), to8(map[p >> 8 & 0xff].green),
                             to8(map[p & 0xff].blue));
               }},
        Layout{"direct16", [] { return PixelConversion::directColor(16, 0xf800, 0x07e0, 0x1f); }, 2,
               [](uint32_t p) {
                 // Each field looks up its own channel in a separate entry. Pixel 0x0841 has
                 // fields 1, 2 and 1, so it takes red 771, green 65341 and blue 259, which become
                 // 3, 254 and 1. Red and blue reach only the first 32 entries.
                 const auto map = rampColormap(64);
                 return bgra(to8(map[p >> 11].red), to8(map[p >> 5 & 0x3f].green),
                             to8(map[p & 0x1f].blue));
               }}),
    [](const auto& info) { return info.param.name; });

TEST(PixelConversion, BgraIsMadeOpaqueWhereItLies) {
  PixelConversion conversion = PixelConversion::channels(32, 0xff0000, 0xff00, 0xff);
  ASSERT_TRUE(conversion.inPlace());
  // Alpha starts clear, partly set and fully set; all three must end as 0xff with the colour bits
  // unchanged.
  std::vector<uint32_t> pixels = {0x00123456, 0x7fabcdef, 0xff000000};
  conversion.convert(reinterpret_cast<uint8_t*>(pixels.data()), 12,
                     {reinterpret_cast<uint8_t*>(pixels.data()), 3, 1, 12});
  EXPECT_EQ(pixels, (std::vector<uint32_t>{0xff123456, 0xffabcdef, 0xff000000}));
}

// The colormap is read again and again: only a real change counts, and the
// new colours are those converted from then on. DirectColor asks for entry i
// with i in every channel.
TEST(PixelConversion, AColormapChangeTakesEffect) {
  PixelConversion conversion = PixelConversion::indexed();
  std::vector<ColormapEntry> map(256);
  map[7] = {0xffff, 0, 0};
  EXPECT_TRUE(conversion.setColormap(map));
  EXPECT_FALSE(conversion.setColormap(map));
  uint8_t pixel = 7;
  uint32_t out = 0;
  conversion.convert(&pixel, 1, {reinterpret_cast<uint8_t*>(&out), 1, 1, 4});
  EXPECT_EQ(out, 0xffff0000u);
  map[7] = {0, 0, 0xffff};
  EXPECT_TRUE(conversion.setColormap(map));
  conversion.convert(&pixel, 1, {reinterpret_cast<uint8_t*>(&out), 1, 1, 4});
  EXPECT_EQ(out, 0xff0000ffu);
  // Entries the server did not give are black.
  EXPECT_TRUE(conversion.setColormap({}));
  conversion.convert(&pixel, 1, {reinterpret_cast<uint8_t*>(&out), 1, 1, 4});
  EXPECT_EQ(out, 0xff000000u);

  const PixelConversion direct = PixelConversion::directColor(16, 0xf800, 0x07e0, 0x1f);
  // The widest channel decides the size: green's six bits give 64 entries.
  EXPECT_EQ(direct.colormapSize(), 64);
  EXPECT_EQ(direct.colormapPixel(5), 5u << 11 | 5u << 5 | 5u);
  // 40 needs six bits, so the five-bit red and blue fields keep only its low bits, 40 & 31 = 8,
  // while green holds all of it.
  EXPECT_EQ(direct.colormapPixel(40), 8u << 11 | 40u << 5 | 8u);
}

TEST(PixelConversion, MasksMustBeContiguousAndAtMost16Bits) {
  EXPECT_TRUE(PixelConversion::usableMask(0x3ff00000));
  EXPECT_TRUE(PixelConversion::usableMask(0x1));
  EXPECT_FALSE(PixelConversion::usableMask(0));
  // The gap between the two groups of set bits rules this mask out; the next one is contiguous but
  // 17 bits wide.
  EXPECT_FALSE(PixelConversion::usableMask(0xf0f0));
  EXPECT_FALSE(PixelConversion::usableMask(0x1ffff));
}

}  // namespace
}  // namespace ovc::platform::frames
