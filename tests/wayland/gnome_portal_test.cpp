// The portal service on a GNOME desktop as its users have it: mutter with
// xdg-desktop-portal-gnome, whose real "Screen Share" dialog is answered
// with the pointer (DialogAnswerer), through the four functions and through
// ovc-grab, a host program of its own.

#include <OrvantaCapture.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "dialog_answerer.h"
#include "frame_recorder.h"
#include "picture_checks.h"
#include "wait_until.h"
#include "wayland_stack.h"

namespace ovc::gnometest {
namespace {

using namespace x11support;
using waylandsupport::DialogAnswer;
using waylandsupport::DialogAnswerer;
using waylandsupport::WaylandStack;
using waylandsupport::WaylandStackOptions;

// Where the answerer leaves the pointer, which the frames show.
constexpr Rect kPointerCorner{1888, 1048, 32, 32};

WaylandStackOptions gnome() {
  WaylandStackOptions options;
  options.desktop = WaylandStackOptions::Desktop::Gnome;
  return options;
}

FrameRecorder& capture() {
  FrameRecorder& recorder = FrameRecorder::make();
  OVC_StartCapture(0, 0, 0, 30, &FrameRecorder::onFrame, &recorder);
  return recorder;
}

class GnomePortalTest : public ::testing::Test {
 protected:
  void TearDown() override {
    OVC_StopCapture();
    waitUntil([] { return !OVC_IsCapturing(); });
  }
  WaylandStack stack_{gnome()};
};

// Cancel first: a Share would leave a grant that the next start restores.
TEST_F(GnomePortalTest, TheAnswerInTheDialogDecidesTheStart) {
  {
    DialogAnswerer person({.cancel = true});
    FrameRecorder& frames = capture();
    ASSERT_TRUE(person.answered(kTimeout)) << person.output();
    EXPECT_TRUE(waitUntil([] { return !OVC_IsCapturing(); }));
    EXPECT_EQ(lastError(), "Error Domain=OrvantaCapture.Portal Code=2 \"The user declined to "
                           "share the screen\"");
    EXPECT_EQ(frames.count(), 0u);
  }
  DialogAnswerer person;
  FrameRecorder& frames = capture();
  ASSERT_TRUE(person.answered(kTimeout)) << person.output();
  frames.expectSize(1920, 1080);
  const auto frame = frames.waitForFrame([](const Frame&) { return true; });
  ASSERT_TRUE(frame) << lastError();
  EXPECT_TRUE(matchesPicture(*frame, 0, 0, {kPointerCorner}));
  EXPECT_EQ(frames.firstFault(), "");
}

}  // namespace
}  // namespace ovc::gnometest

int main(int argc, char** argv) {
  unsetenv("DISPLAY");
  ovc::waylandsupport::becomeStackUser();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
