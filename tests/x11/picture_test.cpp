// What the host receives: the painted picture, pixel for pixel at native size,
// plausibly when scaled, with the cursor drawn where the pointer is.

#include <ostream>
#include <string>

#include "x11_capture_fixture.h"

namespace ovc::x11test {
namespace {

struct ScreenSize {
  int width, height;
  friend void PrintTo(const ScreenSize& s, std::ostream* out) {
    *out << s.width << "x" << s.height;
  }
};

class NativeCapture : public X11CaptureTest, public ::testing::WithParamInterface<ScreenSize> {};

// Odd sizes too: a row length that is no multiple of anything convenient
// shows a wrong stride at once.
INSTANTIATE_TEST_SUITE_P(Screens, NativeCapture,
                         ::testing::Values(ScreenSize{1920, 1080}, ScreenSize{1366, 768},
                                           ScreenSize{641, 479}),
                         [](const auto& info) {
                           return std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

// Frames come when the picture changes: each move of the pointer brings one,
// refreshed where the cursor was and where it is. Returns the cursor at its
// last place.
CursorImage movePointerForFrames(XClient& x, FrameRecorder& frames, int width, int height) {
  const int places[][2] = {
      {width / 2, height / 2}, {width / 4, height / 3}, {width - 9, 3}, {width / 3, height - 7}};
  for (const auto& [px, py] : places) {
    const uint64_t seen = frames.count();
    x.warpPointer(px, py);
    EXPECT_TRUE(frames.waitForCount(seen + 1))
        << "no frame after the pointer moved to " << px << "," << py;
  }
  return x.cursor();
}

TEST_P(NativeCapture, FramesAreThePicturePixelForPixel) {
  const auto [width, height] = GetParam();
  startScreen(width, height);
  x_->warpPointer(width / 2 + 1, height / 2 + 1);

  FrameRecorder& frames = capture(0, 0, 0);
  ASSERT_TRUE(frames.waitForCount(1)) << lastError();
  const CursorImage cursor = movePointerForFrames(*x_, frames, width, height);
  EXPECT_EQ(frames.firstFault(), "");
  const Frame frame = frames.latest();
  ASSERT_EQ(frame.width, width);
  ASSERT_EQ(frame.height, height);
  EXPECT_TRUE(matchesPicture(frame, 0, 0, {cursorBox(cursor)}));

  EXPECT_TRUE(log_.waitForLine(
      "[OrvantaCapture] Capture started display=" + std::to_string(x_->atom("screen")) + ", " +
      std::to_string(width) + "x" + std::to_string(height) + ", fps=30"))
      << log_.text();
  EXPECT_TRUE(OVC_IsCapturing());
  EXPECT_EQ(lastError(), "");
}

TEST_F(X11CaptureTest, CursorIsDrawnAtThePointerAndFollowsIt) {
  startScreen(1920, 1080);
  x_->warpPointer(600, 400);
  const CursorImage first = x_->cursor();
  bool visible = false;
  for (const uint32_t argb : first.argb) visible |= (argb >> 24) != 0;
  ASSERT_TRUE(visible) << "the server's cursor is fully transparent: nothing to look for";

  FrameRecorder& frames = capture(0, 0, 0);
  ASSERT_TRUE(frames.waitForCount(1)) << lastError();
  EXPECT_TRUE(showsCursor(frames.latest(), first));

  x_->warpPointer(1300, 900);
  const CursorImage moved = x_->cursor();
  const auto atNewPlace = frames.waitForFrame([&](const Frame& f) {
    return showsCursor(f, moved) && matchesPicture(f, 0, 0, {cursorBox(moved)});
  });
  EXPECT_TRUE(atNewPlace.has_value())
      << "no frame with the cursor at (1300,900) only: " << showsCursor(frames.latest(), moved)
      << matchesPicture(frames.latest(), 0, 0, {cursorBox(moved)});
}

// The image is fetched again only when the server says the cursor changed:
// a new one shows up all the same, where the pointer stands still.
TEST_F(X11CaptureTest, ANewCursorImageShowsInTheFrames) {
  startScreen(640, 480);
  x_->warpPointer(300, 200);
  const CursorImage first = x_->cursor();
  FrameRecorder& frames = capture(0, 0, 0);
  ASSERT_TRUE(frames.waitForCount(1)) << lastError();
  EXPECT_TRUE(showsCursor(frames.latest(), first));

  x_->setRootCursor(68);  // the cursor font's left pointer
  const CursorImage changed = x_->cursor();
  ASSERT_NE(changed.argb, first.argb) << "the server kept its cursor image";
  const auto shown = frames.waitForFrame([&](const Frame& f) {
    return showsCursor(f, changed) && matchesPicture(f, 0, 0, {cursorBox(changed)});
  });
  EXPECT_TRUE(shown.has_value()) << showsCursor(frames.latest(), changed).message();
}

// The left edge of the animated square on its band, or -1 when it is not seen.
int squareLeft(const Frame& frame) {
  const int y = paint::squareTop(frame.height) + paint::kSquareSize / 2;
  for (int x = 0; x < frame.width; ++x) {
    const uint8_t* p = frame.at(x, y);
    if (p[0] == 0xff && p[1] == 0xff && p[2] == 0xff) return x;  // white: never in the picture
  }
  return -1;
}

// Each frame is a new look at the screen, not an old buffer handed out again.
TEST_F(X11CaptureTest, FramesFollowTheScreen) {
  startScreen(1280, 720, {"--animate"});
  x_->warpPointer(5, 5);
  const CursorImage cursor = x_->cursor();

  FrameRecorder& frames = capture(0, 0, 0);
  ASSERT_TRUE(frames.waitForCount(1)) << lastError();
  // A grab may fall between the painter's clearing and its drawing of the square.
  const auto seen = frames.waitForFrame([](const Frame& f) { return squareLeft(f) >= 0; });
  ASSERT_TRUE(seen.has_value()) << "no square on the screen";
  const int first = squareLeft(*seen);

  const auto moved = frames.waitForFrame([&](const Frame& f) {
    const int x = squareLeft(f);
    return x >= 0 && x != first;
  });
  ASSERT_TRUE(moved.has_value()) << "the square stays at x=" << first;
  const int x = squareLeft(*moved);
  const Rect square{x, paint::squareTop(720), paint::kSquareSize, paint::kSquareSize};
  EXPECT_TRUE(matchesPicture(*moved, 0, 0, {square, cursorBox(cursor)}));
}

struct ScaledCase {
  int32_t maxWidth, maxHeight;
  int32_t width, height;  // the frame size they fit 1920 x 1080 into
  friend void PrintTo(const ScaledCase& c, std::ostream* out) {
    *out << "max " << c.maxWidth << "x" << c.maxHeight << " -> " << c.width << "x" << c.height;
  }
};

class ScaledCapture : public X11CaptureTest, public ::testing::WithParamInterface<ScaledCase> {};

INSTANTIATE_TEST_SUITE_P(
    Limits, ScaledCapture,
    ::testing::Values(ScaledCase{960, 540, 960, 540}, ScaledCase{1280, 0, 1280, 720},
                      ScaledCase{1919, 0, 1919, 1079}, ScaledCase{400, 400, 400, 225},
                      ScaledCase{0, 100, 177, 100}),
    [](const auto& info) {
      return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
    });

TEST_P(ScaledCapture, FramesHaveTheFittedSizeAndThePicture) {
  const ScaledCase c = GetParam();
  startScreen(1920, 1080);
  x_->warpPointer(1700, 150);

  FrameRecorder& frames = capture(0, c.maxWidth, c.maxHeight, 12);
  ASSERT_TRUE(frames.waitForCount(1)) << lastError();
  const CursorImage cursor = movePointerForFrames(*x_, frames, 1920, 1080);
  EXPECT_EQ(frames.firstFault(), "");
  const Frame frame = frames.latest();
  ASSERT_EQ(frame.width, c.width);
  ASSERT_EQ(frame.height, c.height);
  EXPECT_TRUE(looksScaledFrom(frame, Rect{0, 0, 1920, 1080}, {cursorBox(cursor)}));
  EXPECT_TRUE(log_.waitForLine(
      "[OrvantaCapture] Capture started display=" + std::to_string(x_->atom("screen")) + ", " +
      std::to_string(c.width) + "x" + std::to_string(c.height) + ", fps=12"))
      << log_.text();
}

}  // namespace
}  // namespace ovc::x11test
