// Names from a display server, written out so that they stay on one line and
// send nothing to a terminal.

#include "platform/runtime/name_escaping.h"

#include <gtest/gtest.h>

#include <string>

namespace ovc::platform {
namespace {

using namespace std::string_literals;

struct Case {
  const char* what;
  std::string name;
  std::string escaped;
};

class NameEscaping : public ::testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(
    Names, NameEscaping,
    ::testing::Values(
        Case{"Plain", "HDMI-1 (left) \"A\"", "HDMI-1 (left) \"A\""},
        Case{"Letters", "B\xc3\xbcro \xe2\x9c\x93 \xf0\x9f\x98\x80 nbsp\xc2\xa0",
             "B\xc3\xbcro \xe2\x9c\x93 \xf0\x9f\x98\x80 nbsp\xc2\xa0"},
        Case{"LineBreaks", "a\nb\rc\td", "a\\nb\\rc\\td"},
        Case{"ForgedLogLine", "x\n[OrvantaCapture] Start failed: y",
             "x\\n[OrvantaCapture] Start failed: y"},
        Case{"TerminalEscape", "\x1b[31mred\x1b]0;title\x07", "\\e[31mred\\e]0;title\\x07"},
        Case{"OtherControls", "\x01\x1f\x7f"s + '\0', "\\x01\\x1f\\x7f\\x00"},
        // Written out unambiguously: "\n" in a name reads back as itself.
        Case{"Backslash", "a\\nb", "a\\\\nb"},
        Case{"C1Controls", "\xc2\x80\xc2\x9b[2J\xc2\x9f", "\\u0080\\u009b[2J\\u009f"},
        Case{"StrayBytes", "\xff\x80z", "\\xff\\x80z"}, Case{"Truncated", "\xe2\x9c", "\\xe2\\x9c"},
        Case{"TruncatedBeforeAscii", "\xf0\x9f\x98!", "\\xf0\\x9f\\x98!"},
        Case{"Overlong", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        Case{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        Case{"AboveUnicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}, Case{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_P(NameEscaping, WritesOutWhatIsNotPrintableText) {
  EXPECT_EQ(escapeName(GetParam().name), GetParam().escaped);
}

}  // namespace
}  // namespace ovc::platform
