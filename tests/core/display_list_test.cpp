// OVC_ListDisplays against the fake service: what it copies, how it cuts,
// how it fails, and that it never touches the capture.

#include <cstring>
#include <string>
#include <vector>

#include "capture_test.h"

namespace ovc::test {
namespace {

constexpr int32_t kNoKind = -7;  // what *listKind holds when nothing was written

// Adds to the shared fixture a way to build displays and a way to call the listing with outputs
// that reveal what was written.
class DisplayList : public CaptureTest {
 protected:
  static platform::Display display(uint32_t id, std::string name) {
    platform::Display d;
    d.displayID = id;
    d.width = 640;
    d.height = 480;
    d.name = std::move(name);
    return d;
  }

  // The outcome of one call. The kind starts at a value the function does not report, so an
  // unwritten one stands out.
  struct Listing {
    int32_t result = 0;
    int32_t kind = kNoKind;
    std::vector<OVC_DisplayInfo> displays;
    std::string error;
  };

  // Capacity must not be negative here, as it sizes the array. For 2, three entries hold ID -1
  // before the call, and the third must still hold it afterwards.
  static Listing list(int32_t capacity) {
    Listing l;
    OVC_DisplayInfo sentinel{};
    sentinel.displayID = -1;
    l.displays.assign(static_cast<size_t>(capacity) + 1, sentinel);  // one past, to see overruns
    char error[512] = "untouched";
    // Capacity 0 goes with a null array, the way a caller asks for the count alone.
    l.result = OVC_ListDisplays(capacity ? l.displays.data() : nullptr, capacity, &l.kind, error,
                                sizeof error);
    l.error = error;
    return l;
  }
};

TEST_F(DisplayList, CopiesEveryFieldInTheServiceOrderAndSaysTheListIsComplete) {
  platform::Display left = display(7, "DP-1");
  left.originX = -1280;
  left.originY = 40;
  left.width = 1280;
  left.height = 1024;
  left.isPrimary = true;
  platform::Display right = display(9, "");
  right.originX = 0;
  fake.setDisplays({left, right});

  const Listing l = list(4);
  ASSERT_EQ(l.result, 2) << l.error;
  EXPECT_EQ(l.kind, OVC_DISPLAYS_ALL);
  EXPECT_EQ(l.error, "untouched");
  const OVC_DisplayInfo& a = l.displays[0];
  EXPECT_EQ(a.displayID, 7);
  EXPECT_EQ(a.x, -1280);
  EXPECT_EQ(a.y, 40);
  EXPECT_EQ(a.width, 1280);
  EXPECT_EQ(a.height, 1024);
  EXPECT_EQ(a.isPrimary, 1);
  EXPECT_STREQ(a.name, "DP-1");
  EXPECT_EQ(l.displays[1].displayID, 9);
  EXPECT_EQ(l.displays[1].isPrimary, 0);
  EXPECT_STREQ(l.displays[1].name, "");
  EXPECT_EQ(l.displays[2].displayID, -1);  // beyond the count: left alone
  EXPECT_EQ(fake.contentRequests(), 0u);   // a listing is no start
}

// The result is the number of displays known, not the number copied, so a caller can ask with
// capacity 0, allocate and ask again. Three displays with room for two give 3, fill entries 0 and
// 1 and leave the sentinel in entry 2.
TEST_F(DisplayList, ReturnsTheWholeCountAndFillsOnlyTheRoomGiven) {
  fake.setDisplays({display(1, "a"), display(2, "b"), display(3, "c")});
  const Listing none = list(0);
  EXPECT_EQ(none.result, 3);
  EXPECT_EQ(none.kind, OVC_DISPLAYS_ALL);
  const Listing two = list(2);
  EXPECT_EQ(two.result, 3);
  EXPECT_EQ(two.displays[1].displayID, 2);
  EXPECT_EQ(two.displays[2].displayID, -1);
  // All the output pointers may be null at once; the count still comes back.
  EXPECT_EQ(OVC_ListDisplays(nullptr, 0, nullptr, nullptr, 0), 3);
}

TEST_F(DisplayList, AnEmptyListIsNoError) {
  fake.setDisplays({});
  const Listing l = list(2);
  // Zero displays is a success, distinct from the failure result of -1, and the kind is still
  // written.
  EXPECT_EQ(l.result, 0);
  EXPECT_EQ(l.kind, OVC_DISPLAYS_ALL);
  EXPECT_EQ(l.displays[0].displayID, -1);
}

TEST_F(DisplayList, SaysWhenOnlyGrantedDisplaysAreKnown) {
  fake.setListGrantedOnly(true);
  const Listing l = list(2);
  // No displays are set in this test, so the 2 comes from the fake's own default list.
  EXPECT_EQ(l.result, 2);
  EXPECT_EQ(l.kind, OVC_DISPLAYS_GRANTED);
}

// The name field has 256 bytes: 255 for text and one for the terminating NUL. 253 letters plus the
// 3-byte euro sign need 256, so the sign is dropped whole and 253 remain; after 252 letters it
// ends exactly at 255 and stays.
TEST_F(DisplayList, NamesAreCutBeforeACharacterThatDoesNotFitWhole) {
  const std::string euro = "\xe2\x82\xac";      // 3 bytes
  const std::string face = "\xf0\x9f\x98\x80";  // 4 bytes
  const std::string eAcute = "\xc3\xa9";        // 2 bytes
  struct Case {
    std::string name;
    std::string listed;
  } cases[] = {
      {std::string(255, 'a'), std::string(255, 'a')},
      {std::string(300, 'b'), std::string(255, 'b')},
      {std::string(254, 'c') + eAcute, std::string(254, 'c')},
      {std::string(253, 'd') + eAcute, std::string(253, 'd') + eAcute},
      {std::string(253, 'e') + euro, std::string(253, 'e')},
      {std::string(252, 'f') + euro, std::string(252, 'f') + euro},
      {std::string(252, 'g') + face, std::string(252, 'g')},
      {std::string(251, 'h') + face + "tail", std::string(251, 'h') + face},
      {euro + euro, euro + euro},
  };
  std::vector<platform::Display> displays;
  for (size_t i = 0; i < std::size(cases); ++i)
    displays.push_back(display(static_cast<uint32_t>(i + 1), cases[i].name));
  fake.setDisplays(displays);

  const Listing l = list(static_cast<int32_t>(std::size(cases)));
  ASSERT_EQ(l.result, static_cast<int32_t>(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(std::string(l.displays[i].name), cases[i].listed) << "case " << i;
}

TEST_F(DisplayList, AServiceErrorIsReturnedAsItsTextAndLeavesTheLastErrorAlone) {
  const platform::Error refused = serviceError(3, "The display server refused: caf\xc3\xa9");
  fake.setContentReply({false, refused});
  // A start that fails the same way leaves a last error, which the listing must keep.
  startDefault(frames);
  // The start has to be over before the text and the snapshot are taken, or its own failure could
  // change them later and be blamed on the listing.
  ASSERT_TRUE(log.waitForLine(startFailedLine(refused)));
  const std::string lastError = lastErrorText();
  const StateSnapshot before = stateSnapshot();

  int32_t kind = kNoKind;
  char error[256] = "";
  EXPECT_EQ(OVC_ListDisplays(nullptr, 0, &kind, error, sizeof error), -1);
  EXPECT_EQ(std::string(error), platform::describe(refused));
  // A failed listing leaves the kind unwritten, so callers must look at the result first.
  EXPECT_EQ(kind, kNoKind);

  // Cut to the room given, never inside the é at the end.
  const std::string full = platform::describe(refused);
  const size_t room = full.size() - 1;  // no room for the closing quote and half the é
  std::vector<char> small(room, 'x');
  EXPECT_EQ(OVC_ListDisplays(nullptr, 0, nullptr, small.data(), static_cast<int32_t>(room)), -1);
  // The text ends with the two bytes of é and a quote. A buffer of size - 1 bytes has room for
  // size - 2 of text before the NUL, which would end between the two bytes of é; dropping the
  // first of them as well leaves size - 3.
  EXPECT_EQ(std::string(small.data()), full.substr(0, full.size() - 3));
  // A single byte has room for the terminator alone, so the error becomes an empty string.
  char one[1] = {'x'};
  EXPECT_EQ(OVC_ListDisplays(nullptr, 0, nullptr, one, 1), -1);
  EXPECT_EQ(one[0], '\0');
  EXPECT_EQ(OVC_ListDisplays(nullptr, 0, nullptr, nullptr, 0), -1);

  EXPECT_EQ(lastErrorText(), lastError);
  const StateSnapshot after = stateSnapshot();
  EXPECT_EQ(after.generation, before.generation);
  EXPECT_EQ(after.isStarting, before.isStarting);
  EXPECT_EQ(after.isCapturing, before.isCapturing);
}

TEST_F(DisplayList, RefusesAnArrayItCannotWriteWithoutAskingTheService) {
  struct Case {
    OVC_DisplayInfo* displays;
    int32_t capacity;
    const char* says;
  };
  OVC_DisplayInfo room[1];
  // A negative capacity is reported ahead of a null array: the last row has both and gets the text
  // about the capacity.
  const Case cases[] = {
      {nullptr, 2, "OVC_ListDisplays: displays is NULL but capacity is 2"},
      {room, -1, "OVC_ListDisplays: capacity is negative (-1)"},
      {nullptr, -5, "OVC_ListDisplays: capacity is negative (-5)"},
  };
  for (const Case& c : cases) {
    char error[128] = "";
    int32_t kind = kNoKind;
    EXPECT_EQ(OVC_ListDisplays(c.displays, c.capacity, &kind, error, sizeof error), -1);
    EXPECT_STREQ(error, c.says);
    EXPECT_EQ(kind, kNoKind);
  }
  // The arguments are checked before the service is asked, so the fake has recorded no call.
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(DisplayList, AServiceThatNeverAnswersEndsTheWaitWithAnErrorAndAnswersLaterHarmlessly) {
  // With the reply held back, the call must give up by itself, so this test lasts at least the 1.5
  // s named in the error.
  fake.hold(Operation::list);
  char error[256] = "";
  EXPECT_EQ(OVC_ListDisplays(nullptr, 0, nullptr, error, sizeof error), -1);
  EXPECT_EQ(std::string(error),
            "Error Domain=OrvantaCapture Code=6 \"The screen capture service did not list the "
            "displays in time (1.5 s)\"");
  const auto held = fake.waitForPending(Operation::list);
  ASSERT_TRUE(held);
  // The caller's stack frame is gone by now, so whatever this late reply writes to must outlive
  // the call that asked for it.
  EXPECT_TRUE(fake.release(held->id));  // to a caller long gone
  fake.hold(Operation::list, false);
  // A new request must get its own answer and not be disturbed by the one that timed out.
  EXPECT_EQ(OVC_ListDisplays(nullptr, 0, nullptr, nullptr, 0), 2);
  EXPECT_EQ(lastErrorText(), "");
  EXPECT_FALSE(OVC_IsCapturing());
}

TEST_F(DisplayList, WorksInsideTheFrameCallbackAndLeavesTheCaptureRunning) {
  startCapturing();
  const StateSnapshot before = stateSnapshot();
  // -2 is neither a count nor the failure result, so it would reveal a hook that did not run.
  int32_t counted = -2;
  int32_t kind = kNoKind;
  OVC_DisplayInfo first{};
  // The listing is made from within the frame callback, so it would get stuck or time out if
  // delivery held a lock that the listing needs.
  frames.setHook(
      [&](const FrameLog::Frame&) { counted = OVC_ListDisplays(&first, 1, &kind, nullptr, 0); });
  // The checks below read the hook's results without waiting, which relies on the callback having
  // finished when deliverFrame() returns.
  ASSERT_TRUE(fake.deliverFrame(0, smallFrame()));
  EXPECT_EQ(counted, 2);
  EXPECT_EQ(kind, OVC_DISPLAYS_ALL);
  EXPECT_EQ(first.displayID, 1);
  EXPECT_STREQ(first.name, "Virtual-1");

  const StateSnapshot after = stateSnapshot();
  EXPECT_TRUE(after.isCapturing);
  EXPECT_EQ(after.generation, before.generation);
  EXPECT_EQ(after.stream, before.stream);
  EXPECT_EQ(lastErrorText(), "");
}

}  // namespace
}  // namespace ovc::test
