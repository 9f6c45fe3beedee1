// The start sequence against the fake service: what it asks the service for,
// in which order and with which values; what it publishes and logs; and how
// each failure ends the start.

#include <functional>

#include "capture_test.h"

namespace ovc::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

class StartSequence : public CaptureTest {};

TEST_F(StartSequence, BuildsStartsAndPublishesOneStreamOfTheChosenDisplay) {
  // The rate of 60 is above the cap of 30, and the zero height sets no limit, so the width alone
  // fixes the size. Both effects show in the log line awaited next.
  ASSERT_TRUE(OVC_StartCapture(2, 1920, 0, 60, &FrameLog::callback, &frames));
  ASSERT_TRUE(log.waitForLine("[OrvantaCapture] Capture started display=2, 1920x1200, fps=30"));

  // ElementsAre wants precisely these calls in this order. A second stream, an audio output, or a
  // start sent before the output was added would fail here.
  EXPECT_THAT(fake.calls(), ElementsAre("getShareableContent", "makeContentFilter display=2",
                                        "makeStreamConfiguration #0",
                                        "makeStream #0 display=2 configuration=#0 delegate=yes",
                                        "addStreamOutput #0 type=0 queue=yes", "startCapture #0"));

  const StreamRecord stream = fake.stream(0);
  // IsSupersetOf ignores order and extra settings, so the library may set more on the
  // configuration without breaking this test. The interval 1/30 comes from the capped rate, not
  // from the 60 asked for.
  EXPECT_THAT(stream.configuration,
              IsSupersetOf({"setWidth 1920", "setHeight 1200", "setPixelFormat 0x42475241",
                            "setMinimumFrameInterval 1/30", "setCapturesAudio false",
                            "setShowsCursor true"}));
  ASSERT_EQ(stream.outputs.size(), 1u);
  const AddedOutput& output = stream.outputs[0];
  EXPECT_NE(stream.delegate, nullptr);
  EXPECT_EQ(output.output, stream.delegate);  // one object is output and delegate
  EXPECT_EQ(output.type, platform::StreamOutputType::screen);
  EXPECT_TRUE(output.hasQueue);
  EXPECT_EQ(stream.startCalls, 1u);
  EXPECT_EQ(stream.stopCalls, 0u);

  // The snapshot is taken after the started line was seen, so these checks also need the state to
  // be published before that line is logged.
  const StateSnapshot s = stateSnapshot();
  EXPECT_TRUE(s.isCapturing);
  EXPECT_FALSE(s.isStarting);
  EXPECT_EQ(s.lastError, "");
  EXPECT_NE(s.stream, nullptr);
  EXPECT_EQ(s.output, stream.delegate);
  EXPECT_NE(s.queue, nullptr);
  EXPECT_EQ(s.callback, &FrameLog::callback);
  EXPECT_EQ(s.userData, &frames);
  EXPECT_TRUE(OVC_IsCapturing());
  // The count takes in every line with the library's prefix, so an additional warning or error
  // during a normal start fails the test.
  EXPECT_EQ(linesStartingWith("[OrvantaCapture] "), 1u);
}

// The log line names the display actually chosen and the size and rate given
// to the configuration, whose frame interval is 1/rate second.
struct LineCase {
  const char* name;
  // These go to OVC_StartCapture as they stand, including values outside the accepted range.
  int32_t displayID, maxWidth, maxHeight, fps;
  const char* line;
  // The width and height entries expected in the stream's recorded configuration. They must agree
  // with the size inside the line above.
  const char* size[2];
  const char* interval;
};
// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of
// LineCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class StartedLine : public CaptureTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(StartedLine, ReportsTheChosenDisplaySizeAndRate) {
  const LineCase& c = GetParam();
  // The callback and its user data are null here: a start without a receiver must be accepted and
  // run through to the started line.
  ASSERT_TRUE(OVC_StartCapture(c.displayID, c.maxWidth, c.maxHeight, c.fps, nullptr, nullptr));
  ASSERT_TRUE(log.waitForLine(c.line)) << ::testing::PrintToString(log.lines());
  EXPECT_THAT(fake.stream(0).configuration, IsSupersetOf({c.size[0], c.size[1], c.interval}));
}

// An identifier that matches no display (7, 0, -4) ends at display 1, and limits of zero or less
// limit nothing. Rates are held between 1 and 30. With two limits the tighter one decides: display
// 2 within 1920x1080 becomes 1728x1080, not 1920 wide. The height limit of 1260 expects 2015, one
// less than 1260 times 1.6, so a change from truncating to rounding would show here.
INSTANTIATE_TEST_SUITE_P(
    Table, StartedLine,
    ::testing::Values(LineCase{"UnknownDisplayFallsBackToTheFirst",
                               7,
                               0,
                               0,
                               30,
                               "[OrvantaCapture] Capture started display=1, 1920x1080, fps=30",
                               {"setWidth 1920", "setHeight 1080"},
                               "setMinimumFrameInterval 1/30"},
                      LineCase{"SecondDisplayHeightLimited",
                               2,
                               0,
                               1260,
                               24,
                               "[OrvantaCapture] Capture started display=2, 2015x1260, fps=24",
                               {"setWidth 2015", "setHeight 1260"},
                               "setMinimumFrameInterval 1/24"},
                      LineCase{"BothLimitsAndSixtyFpsClamped",
                               2,
                               1920,
                               1080,
                               60,
                               "[OrvantaCapture] Capture started display=2, 1728x1080, fps=30",
                               {"setWidth 1728", "setHeight 1080"},
                               "setMinimumFrameInterval 1/30"},
                      LineCase{"ZeroFpsIsOnePerSecond",
                               0,
                               1280,
                               720,
                               0,
                               "[OrvantaCapture] Capture started display=1, 1280x720, fps=1",
                               {"setWidth 1280", "setHeight 720"},
                               "setMinimumFrameInterval 1/1"},
                      LineCase{"NegativeEverything",
                               -4,
                               -1,
                               -1,
                               -30,
                               "[OrvantaCapture] Capture started display=1, 1920x1080, fps=1",
                               {"setWidth 1920", "setHeight 1080"},
                               "setMinimumFrameInterval 1/1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The display put first has the higher identifier, 42 against 7, so a fallback that picked the
// lowest identifier would fail.
TEST_F(StartSequence, FallbackNamesTheFirstDisplayOfTheServicesList) {
  platform::Display wide;
  wide.displayID = 42;
  wide.width = 3840;
  wide.height = 2160;
  platform::Display small;
  small.displayID = 7;
  small.width = 1152;
  small.height = 648;
  fake.setDisplays({wide, small});

  // No display has the identifier 99. Fitting 3840x2160 into 1920x1000 gives factors of 0.5 and
  // about 0.463. The smaller one applies, and 3840 times it is 1777.8, which is cut to 1777.
  ASSERT_TRUE(OVC_StartCapture(99, 1920, 1000, 30, nullptr, nullptr));
  ASSERT_TRUE(log.waitForLine("[OrvantaCapture] Capture started display=42, 1777x1000, fps=30"));
  // A start is refused while a capture runs, so the first must be stopped before the second
  // display can be tried.
  OVC_StopCapture();
  ASSERT_TRUE(log.waitForLine(kStoppedLine));
  // Here a known identifier must win over the first place in the list. By exact arithmetic 648 *
  // 880 / 1152 is 495, but the expected height is 494, as when a floating-point product just below
  // 495 is truncated.
  ASSERT_TRUE(OVC_StartCapture(7, 880, 0, 30, nullptr, nullptr));
  ASSERT_TRUE(log.waitForLine("[OrvantaCapture] Capture started display=7, 880x494, fps=30"));
}

// Every way a start can fail before its commit: the text reaches the last
// error and the log, the start ends, and a stream made on the way is dropped
// without ever being asked to stop.
struct FailureCase {
  const char* name;
  // Runs against the fake before the start and sets up the one failure of the case.
  std::function<void(FakeService&)> script;
  std::string text;  // what the last error then reads
  // Whether the sequence got as far as a stream before it failed. It decides if the test looks for
  // a stream that was dropped.
  bool streamMade;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// These stand at namespace scope so that the scripts below, which capture nothing, can use the
// same error that the expected text is made from.
const platform::Error kDenied = serviceError(-3801, "The user declined screen recording");
const platform::Error kBusy = serviceError(-3805, "The stream could not take another output");
const platform::Error kNoStart = serviceError(-3808, "The stream failed to start");

class StartFailure : public CaptureTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartFailure, EndsTheStartWithTheErrorText) {
  const FailureCase& c = GetParam();
  // The script has to run before the start, which may ask the fake for its content at once.
  c.script(fake);
  startDefault(frames);
  ASSERT_TRUE(log.waitForLine("[OrvantaCapture] Start failed: " + c.text))
      << ::testing::PrintToString(log.lines());

  // OVC_IsCapturing also answers true while a start is still waiting, so false here shows that the
  // start itself has ended.
  EXPECT_FALSE(OVC_IsCapturing());
  EXPECT_EQ(lastErrorText(), c.text);
  const StateSnapshot s = stateSnapshot();
  EXPECT_FALSE(s.isStarting);
  EXPECT_FALSE(s.isCapturing);
  // A failed start must also give up the client's callback and pointer, not just its flags, so
  // that nothing keeps pointing at the caller's data.
  EXPECT_EQ(s.callback, nullptr);
  EXPECT_EQ(s.userData, nullptr);
  EXPECT_EQ(s.stream, nullptr);
  // The start raised the generation to 1 and its failure must not raise it again. In these tests a
  // stop does raise it.
  EXPECT_EQ(s.generation, 1u);
  EXPECT_EQ(linesStartingWith("[OrvantaCapture] "), 1u);

  // An assertion and not an expectation, because stream 0 may be looked up only if it was made.
  ASSERT_EQ(fake.streamCount(), c.streamMade ? 1u : 0u);
  if (c.streamMade) {
    // The stream's last reference may go a little after the failure was logged, so the test waits
    // for it instead of checking once.
    ASSERT_TRUE(fake.waitForStreamGone(0));
    EXPECT_EQ(fake.stream(0).stopCalls, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, StartFailure,
    ::testing::Values(
        FailureCase{"ContentError",
                    [](FakeService& f) {
                      f.setContentReply({false, kDenied});
                    },
                    platform::describe(kDenied), false},
        FailureCase{"ContentErrorWinsOverContent",
                    [](FakeService& f) {
                      // The reply carries both content and an error. The error must decide, or the
                      // start would go on to build a stream.
                      f.setContentReply({true, kDenied});
                    },
                    platform::describe(kDenied), false},
        FailureCase{"NeitherContentNorError",
                    [](FakeService& f) {
                      // With neither content nor an error the service gives no text to pass on, so
                      // the library has to supply its own, with code 2 in its own domain.
                      f.setContentReply({false, std::nullopt});
                    },
                    "Error Domain=OrvantaCapture Code=2 \"The screen capture service returned "
                    "neither displays nor an error\"",
                    false},
        FailureCase{"NoDisplay", [](FakeService& f) { f.setDisplays({}); },
                    "Error Domain=OrvantaCapture Code=1 \"No display found\"", false},
        FailureCase{"NoStream", [](FakeService& f) { f.setMakeStreamFails(true); },
                    "Error Domain=OrvantaCapture Code=4 \"The screen capture service could not "
                    "create a stream\"",
                    false},
        FailureCase{"OutputRefused", [](FakeService& f) { f.setOutputRefusal(kBusy); },
                    platform::describe(kBusy), true},
        FailureCase{"StartFails", [](FakeService& f) { f.setStartError(kNoStart); },
                    platform::describe(kNoStart), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartSequence, WithoutADisplayNothingIsBuilt) {
  fake.setDisplays({});
  startDefault(frames);
  ASSERT_TRUE(
      log.waitForLine("[OrvantaCapture] Start failed: Error Domain=OrvantaCapture Code=1 \"No "
                      "display found\""));
  // The content request is the sole call: the sequence must end before it builds a filter or a
  // configuration for a display that does not exist.
  EXPECT_THAT(fake.calls(), ElementsAre("getShareableContent"));
}

TEST_F(StartSequence, ARefusedOutputIsNeverStarted) {
  fake.setOutputRefusal(kBusy);
  startDefault(frames);
  ASSERT_TRUE(log.waitForLine(startFailedLine(kBusy)));
  ASSERT_TRUE(fake.waitForStreamGone(0));
  const StreamRecord stream = fake.stream(0);
  // The output is added before the start, so a refusal must end the sequence with the stream never
  // started.
  EXPECT_EQ(stream.startCalls, 0u);
  // The fake records the attempt even though it refused it, so one entry means one try.
  ASSERT_EQ(stream.outputs.size(), 1u);  // screen only: no second try, no audio output
  EXPECT_EQ(stream.outputs[0].type, platform::StreamOutputType::screen);
}

}  // namespace
}  // namespace ovc::test
