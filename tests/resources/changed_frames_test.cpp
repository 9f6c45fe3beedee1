// Frames come when the picture changes, refreshed only where it changed: each
// frame, whichever pool buffer it is in, equals a full look at the screen,
// also scaled, with the cursor where it is drawn; a screen that stays still
// gives its first frame and no more.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "first_display.h"
#include "painted_screen.h"
#include "platform/frames/frame_ops.h"
#include "platform/service/screen_capture_service.h"
#include "platform/x11/pointer_motion.h"
#include "private_display.h"
#include "test_client.h"
#include "wait_until.h"

namespace ovc::resources {
namespace {

using namespace x11support;
using platform::OptionalError;

// Copies each frame and keeps the last two samples, as a host that is slow to
// let go would: the next frame then goes into the pool's third buffer, so the
// buffers take turns.
class HoldingOutput final : public platform::StreamOutput {
 public:
  struct Copy {
    const uint8_t* base = nullptr;  // names the pool buffer
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;  // rows of 4 * width bytes
  };

  void streamDidOutputSampleBuffer(const platform::Stream*,
                                   const std::shared_ptr<platform::SampleBuffer>& sample,
                                   platform::StreamOutputType) override {
    platform::PixelBuffer& image = *sample->imageBuffer();
    image.lockBaseAddress(platform::PixelBufferLockFlags::readOnly);
    Copy copy;
    copy.base = image.baseAddress();
    copy.width = static_cast<int>(image.width());
    copy.height = static_cast<int>(image.height());
    for (int y = 0; y < copy.height; ++y) {
      const uint8_t* row = copy.base + static_cast<size_t>(y) * image.bytesPerRow();
      copy.pixels.insert(copy.pixels.end(), row, row + 4 * copy.width);
    }
    image.unlockBaseAddress(platform::PixelBufferLockFlags::readOnly);
    std::lock_guard lock(mutex_);
    held_.push_back(sample);
    if (held_.size() > 2) held_.pop_front();
    buffers_.insert(copy.base);
    latest_ = std::move(copy);
    ++count_;
  }

  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  Copy latest() {
    std::lock_guard lock(mutex_);
    return latest_;
  }
  size_t buffersSeen() {
    std::lock_guard lock(mutex_);
    return buffers_.size();
  }
  void letGo() {
    std::lock_guard lock(mutex_);
    held_.clear();
  }

 private:
  std::mutex mutex_;
  std::deque<std::shared_ptr<platform::SampleBuffer>> held_;
  std::set<const uint8_t*> buffers_;
  Copy latest_;
  int count_ = 0;
};

// Pixels of a frame whose blue, green or red differ from the screen's, or
// whose alpha is not 0xFF; the screen's fourth byte is undefined.
int differences(const std::vector<uint8_t>& frame, const std::vector<uint8_t>& screen) {
  if (frame.size() != screen.size()) return -1;
  int count = 0;
  for (size_t i = 0; i < frame.size(); i += 4) {
    count += frame[i] != screen[i] || frame[i + 1] != screen[i + 1] ||
             frame[i + 2] != screen[i + 2] || frame[i + 3] != 0xff;
  }
  return count;
}

struct Setting {
  const char* name;
  int frameWidth, frameHeight;  // 0: the screen's own
  const char* serverLacks;      // an extension the server goes without, or ""
  bool cursor = false;          // drawn, and moved at each step
  bool xinput = true;           // false: streams act as if the server had no XInput 2
  friend void PrintTo(const Setting& s, std::ostream* out) { *out << s.name; }
};

constexpr int kScreenWidth = 320, kScreenHeight = 240;

class ChangedFrames : public ::testing::TestWithParam<Setting> {
 protected:
  void SetUp() override {
    paint::PrivateDisplayOptions options = painted(kScreenWidth, kScreenHeight);
    if (*GetParam().serverLacks) options.withoutExtensions = {GetParam().serverLacks};
    screen_ = std::make_unique<paint::PrivateDisplay>(options);
    setenv("DISPLAY", screen_->name().c_str(), 1);
    x_ = std::make_unique<XClient>(screen_->name());
    const auto display = firstDisplay(service(), kTimeout);
    ASSERT_TRUE(display) << "the service offered no display";

    auto configuration = service().makeStreamConfiguration();
    configuration->setWidth(GetParam().frameWidth);
    configuration->setHeight(GetParam().frameHeight);
    platform::x11::ignoreXInputForTesting(!GetParam().xinput);
    configuration->setShowsCursor(GetParam().cursor);
    stream_ = service().makeStream(service().makeContentFilter(display), configuration, nullptr);
    ASSERT_FALSE(stream_->addStreamOutput(output_, platform::StreamOutputType::screen,
                                          platform::SerialQueue::make()));
    std::promise<OptionalError> started;
    stream_->startCapture([&](OptionalError e) { started.set_value(std::move(e)); });
    const OptionalError startError = started.get_future().get();
    ASSERT_FALSE(startError) << startError->message;
  }

  void TearDown() override {
    if (!stream_) return;
    std::promise<OptionalError> stopped;
    stream_->stopCapture([&](OptionalError e) { stopped.set_value(std::move(e)); });
    stopped.get_future().wait();
    output_->letGo();
    platform::x11::ignoreXInputForTesting(false);
  }

  static platform::ScreenCaptureService& service() { return platform::screenCaptureService(); }

  // The screen as the frames should show it: a full look, scaled like frames are.
  std::vector<uint8_t> expectedFrame() {
    int width = 0, height = 0;
    std::vector<uint8_t> screen = x_->screenPixels(width, height);
    if (GetParam().cursor) {
      const CursorImage cursor = x_->cursor();
      platform::frames::compositeOver({screen.data(), width, height, width * 4},
                                      {cursor.argb.data(), cursor.width, cursor.height},
                                      cursor.left(), cursor.top());
    }
    if (GetParam().frameWidth == 0) return screen;
    std::vector<uint8_t> scaled(size_t(GetParam().frameWidth) * GetParam().frameHeight * 4);
    platform::frames::FrameScaler scaler;
    scaler.scale(
        {screen.data(), width, height, width * 4},
        {scaled.data(), GetParam().frameWidth, GetParam().frameHeight, GetParam().frameWidth * 4});
    return scaled;
  }

  std::unique_ptr<paint::PrivateDisplay> screen_;
  std::unique_ptr<XClient> x_;
  std::shared_ptr<HoldingOutput> output_ = std::make_shared<HoldingOutput>();
  std::shared_ptr<platform::Stream> stream_;
};

// Without RENDER the client makes the pixels opaque; without DAMAGE every
// frame is grabbed whole; without XInput 2 the pointer is asked every frame.
INSTANTIATE_TEST_SUITE_P(
    Settings, ChangedFrames,
    ::testing::Values(Setting{"Native", 0, 0, ""}, Setting{"Scaled", 200, 150, ""},
                      Setting{"NativeWithoutRender", 0, 0, "RENDER"},
                      Setting{"ScaledWithoutRender", 200, 150, "RENDER"},
                      Setting{"NativeWithoutDamage", 0, 0, "DAMAGE"},
                      Setting{"NativeWithCursor", 0, 0, "", true},
                      Setting{"ScaledWithCursor", 200, 150, "", true},
                      Setting{"NativeWithCursorWithoutXInput", 0, 0, "", true, false},
                      Setting{"ScaledWithCursorWithoutXInput", 200, 150, "", true, false},
                      Setting{"NativeWithCursorWithoutDamage", 0, 0, "DAMAGE", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(ChangedFrames, EachFrameAfterASmallChangeEqualsAFullLookAtTheScreen) {
  ASSERT_TRUE(waitUntil([&] { return output_->count() >= 1; }));
  // Blocks that move and change colour, some across each other's rows, one
  // reaching the last row: nine frames, so each of the three buffers is
  // refreshed three times.
  for (int step = 0; step < 9; ++step) {
    const Rect block{7 + 31 * step, (53 * step) % (kScreenHeight - 12), 17 + step, 5 + step};
    x_->showBlock(block, 0x102030u * uint32_t(step + 1));
    if (GetParam().cursor) x_->warpPointer(kScreenWidth - 1 - 29 * step, 11 + 23 * step);
    const std::vector<uint8_t> expected = expectedFrame();
    const bool seen = waitUntil(
        [&] { return differences(output_->latest().pixels, expected) == 0; });
    EXPECT_TRUE(seen) << "step " << step << ": " << differences(output_->latest().pixels, expected)
                      << " pixels differ from the screen";
  }
  EXPECT_EQ(output_->buffersSeen(), 3u);
}

TEST_P(ChangedFrames, AStillScreenGivesTheFirstFrameThenNoneUntilItChanges) {
  ASSERT_TRUE(waitUntil([&] { return output_->count() >= 1; }));
  EXPECT_EQ(differences(output_->latest().pixels, expectedFrame()), 0);
  // Nothing moves: ten frame intervals bring nothing, unless the server cannot
  // say what changed (a pointer asked every frame that stays put brings nothing).
  const bool tracked = std::string(GetParam().serverLacks) != "DAMAGE";
  EXPECT_EQ(waitUntil([&] { return output_->count() > 1; }, std::chrono::milliseconds(330)),
            !tracked);
  x_->showBlock({50, 60, 10, 10}, 0xff00ffu);
  EXPECT_TRUE(waitUntil([&] { return output_->count() >= 2; }));
}

}  // namespace
}  // namespace ovc::resources
