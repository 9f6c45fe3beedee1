// Screens of every visual the library reads, on real servers: bands of
// colours allocated from the default colormap, frames compared pixel by pixel
// with what `xwd -root` dumps (its pixel values and colormap, by the
// expansion docs/api.md states), pure colours exact.

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "x11_capture_fixture.h"
#include "xwd_image.h"

namespace ovc::x11test {
namespace {

struct Visual {
  std::string name;
  int depth;
  int visualClass;  // -1: the server's default
  bool vnc;
  std::vector<std::string> without = {};  // extensions the server is started without
  friend void PrintTo(const Visual& v, std::ostream* out) { *out << v.name; }
};

// Pure colours first: every channel 0 or 0xff arrives exactly so.
const std::vector<uint32_t> kPure = {0x000000, 0xffffff, 0xff0000, 0x00ff00,
                                     0x0000ff, 0xffff00, 0x00ffff, 0xff00ff};
// 16 bits a channel, stored by the server at its own width: values that
// show a truncation where a rounding is due, or a wrong expansion.
struct Colour16 {
  uint16_t red, green, blue;
};
const std::vector<Colour16> kMixed = {{0x1234, 0x5678, 0x9abc}, {0x8000, 0x7fff, 0x8040},
                                      {0xfedc, 0xba98, 0x7654}, {0x3c3c, 0x7f7f, 0x0303},
                                      {0x0203, 0x04ff, 0xfbfc}, {0xc0d0, 0x2f2f, 0x6e6e},
                                      {0x4bcd, 0xe5e5, 0x1818}};

constexpr int kWidth = 331;  // odd: rows of 8- and 16-bit pixels end in padding
constexpr int kHeight = 120;

class VisualCapture : public X11CaptureTest, public ::testing::WithParamInterface<Visual> {
 protected:
  void startServer(const Visual& visual) {
    paint::PrivateDisplayOptions options;
    options.width = kWidth;
    options.height = kHeight;
    options.depth = visual.depth;
    options.visualClass = visual.visualClass;
    options.vnc = visual.vnc;
    options.withoutExtensions = visual.without;
    display_ = std::make_unique<paint::PrivateDisplay>(options);
    setenv("DISPLAY", display_->name().c_str(), 1);
    x_ = std::make_unique<XClient>(display_->name());
    x_->warpPointer(1, 1);  // its box stays in a corner
  }

  // One band per pixel value across the screen; returns where each lies.
  std::vector<Rect> paintBands(const std::vector<uint32_t>& pixels) {
    std::vector<Rect> bands;
    const int width = kWidth / static_cast<int>(pixels.size());
    for (size_t i = 0; i < pixels.size(); ++i) {
      const int left = static_cast<int>(i) * width;
      const Rect band{left, 0, i + 1 == pixels.size() ? kWidth - left : width, kHeight};
      x_->fillRoot(band, pixels[i]);
      bands.push_back(band);
    }
    return bands;
  }
  std::vector<uint32_t> pureColours() {
    std::vector<uint32_t> pixels;
    for (const uint32_t rgb : kPure) pixels.push_back(x_->allocColour(rgb));
    return pixels;
  }
};

uint32_t rgbOf(const Frame& frame, int x, int y) {
  const uint8_t* p = frame.at(x, y);
  return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

// Every pixel outside the cursor equals the dump's colour, and is opaque.
::testing::AssertionResult matchesDump(const Frame& frame, const XwdImage& dump, Rect cursor) {
  if (frame.width != dump.width || frame.height != dump.height) {
    return ::testing::AssertionFailure() << "a frame of " << frame.width << "x" << frame.height
                                         << " for a screen of " << dump.width << "x" << dump.height;
  }
  int wrong = 0;
  auto failure = ::testing::AssertionFailure();
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      if (cursor.contains(x, y)) continue;
      const uint32_t want = dump.rgbAt(x, y);
      if (rgbOf(frame, x, y) == want && frame.at(x, y)[3] == 0xff) continue;
      if (wrong++ < 5) {
        char line[120];
        std::snprintf(line, sizeof line, "(%d,%d): pixel %#x is %06x alpha %02x, not %06x; ", x, y,
                      dump.pixel(x, y), rgbOf(frame, x, y), frame.at(x, y)[3], want);
        failure << line;
      }
    }
  }
  if (wrong == 0) return ::testing::AssertionSuccess();
  return failure << wrong << " pixels differ";
}

std::optional<XwdImage> dump(const std::string& display) {
  std::string error;
  std::optional<XwdImage> image = dumpRoot(display, error);
  EXPECT_TRUE(image.has_value()) << error;
  return image;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, VisualCapture,
    ::testing::Values(Visual{"Xvfb8PseudoColor", 8, -1, false}, Visual{"Xvfb15", 15, -1, false},
                      Visual{"Xvfb16", 16, -1, false}, Visual{"Xvfb16DirectColor", 16, 5, false},
                      Visual{"Xvfb24", 24, -1, false}, Visual{"Xvfb24DirectColor", 24, 5, false},
                      Visual{"Xvfb30", 30, -1, false}, Visual{"Xvnc16", 16, -1, true},
                      Visual{"Xvnc24", 24, -1, true},
                      // Plain GetImage: the reply's rows are padded to 32 bits too.
                      Visual{"Xvfb16NoShm", 16, -1, false, {"MIT-SHM"}},
                      Visual{"Xvfb8NoShm", 8, -1, false, {"MIT-SHM"}}),
    [](const auto& info) { return info.param.name; });

// The first frame, and those after parts of the screen change (changed rows
// only are grabbed and converted then), each equal to a dump of the screen.
TEST_P(VisualCapture, FramesAreTheScreenPixelForPixel) {
  startServer(GetParam());
  std::vector<uint32_t> pixels = pureColours();
  for (const Colour16& c : kMixed) pixels.push_back(x_->allocColour(c.red, c.green, c.blue));
  const std::vector<Rect> bands = paintBands(pixels);
  const Rect cursor = x_->cursorBox();

  FrameRecorder& frames = capture(0, 0, 0);
  ASSERT_TRUE(frames.waitForCount(1)) << lastError();
  const Frame first = frames.latest();
  for (size_t i = 0; i < kPure.size(); ++i) {
    const Rect& band = bands[i];
    EXPECT_EQ(rgbOf(first, band.x + band.width / 2, kHeight / 2), kPure[i]) << "band " << i;
  }
  std::optional<XwdImage> before = dump(display_->name());
  ASSERT_TRUE(before);
  EXPECT_TRUE(matchesDump(first, *before, cursor));

  // Blocks of other colours, over two bands, on rows of their own: more
  // frames than the pool has buffers, so that each buffer is brought up to
  // date from changes it missed.
  for (int i = 0; i < 6; ++i) {
    const Rect block{bands[i].x + 3, 24 + 15 * i, bands[i].width + 5, 13};  // clear of the cursor
    const uint32_t rgb = kPure[(i + 3) % kPure.size()];
    x_->fillRoot(block, x_->allocColour(rgb));
    const auto changed = frames.waitForFrame([&](const Frame& f) {
      return rgbOf(f, block.x + block.width / 2, block.y + block.height / 2) == rgb;
    });
    ASSERT_TRUE(changed.has_value()) << "block " << i << " never showed";
    std::optional<XwdImage> after = dump(display_->name());
    ASSERT_TRUE(after);
    EXPECT_TRUE(matchesDump(*changed, *after, cursor)) << "after block " << i;
  }
  EXPECT_EQ(frames.firstFault(), "");
  EXPECT_EQ(lastError(), "");
}

// Scaled down, a flat band keeps its colour exactly: the conversion feeds
// the scaler, row for row.
TEST_P(VisualCapture, ScaledFramesKeepTheBandColours) {
  startServer(GetParam());
  const std::vector<Rect> bands = paintBands(pureColours());
  FrameRecorder& frames = capture(0, kWidth / 2, kHeight / 2);
  ASSERT_TRUE(frames.waitForCount(1)) << lastError();
  const Frame frame = frames.latest();
  ASSERT_LT(frame.width, kWidth);
  for (size_t i = 0; i < kPure.size(); ++i) {
    const int x = (bands[i].x + bands[i].width / 2) * frame.width / kWidth;
    EXPECT_EQ(rgbOf(frame, x, frame.height * 3 / 4), kPure[i]) << "band " << i;
  }
}

// A colormap change alters no pixel value and sends no event, yet the next
// frames show the new colour, everywhere the cell is used.
TEST_F(X11CaptureTest, APseudoColorColormapChangeShowsInALaterFrame) {
  paint::PrivateDisplayOptions options;
  options.width = kWidth;
  options.height = kHeight;
  options.depth = 8;
  display_ = std::make_unique<paint::PrivateDisplay>(options);
  setenv("DISPLAY", display_->name().c_str(), 1);
  x_ = std::make_unique<XClient>(display_->name());
  x_->warpPointer(1, 1);
  const uint32_t cell = x_->allocCell(0xff0000);
  x_->fillRoot({0, 0, kWidth, kHeight}, x_->allocColour(0x000000));
  x_->fillRoot({100, 30, 150, 60}, cell);

  FrameRecorder& frames = capture(0, 0, 0);
  ASSERT_TRUE(frames.waitForCount(1)) << lastError();
  EXPECT_EQ(rgbOf(frames.latest(), 120, 50), 0xff0000u);
  x_->setCell(cell, 0x0000ff);
  const auto blue = frames.waitForFrame([](const Frame& f) {
    return rgbOf(f, 120, 50) == 0x0000ff && rgbOf(f, 249, 89) == 0x0000ff;
  });
  ASSERT_TRUE(blue.has_value()) << "the new colour never showed";
  std::optional<XwdImage> now = dump(display_->name());
  ASSERT_TRUE(now);
  EXPECT_TRUE(matchesDump(*blue, *now, x_->cursorBox()));
}

}  // namespace
}  // namespace ovc::x11test
