/*
 * Checks commandText against a table of raw input lines and the text expected for each. One
 * parameterised test body compares the two for every row, so a new case needs only a new row. The
 * rows cover trimming, lower-casing and the replacement of malformed bytes.
 */
#include <gtest/gtest.h>

#include "app/command_text.h"

namespace marrowfen {
namespace {

struct TextCase {
    std::string line;
    std::string text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TextCase. It prints the input only, which is enough to tell the rows apart.
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.line);
}

class CommandText : public ::testing::TestWithParam<TextCase> {};

TEST_P(CommandText, TrimsAndLowers) {
    EXPECT_EQ(commandText(GetParam().line), GetParam().text);
}

// The literal before "exit" is split because a hex escape takes every hex digit that follows it,
// and the e would be read as part of \xa8.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandText,
    ::testing::Values(TextCase{"START", "start"}, TextCase{"  Stop ", "stop"},
                      TextCase{"stop\r", "stop"}, TextCase{"", ""}, TextCase{" \t ", ""},
                      TextCase{"start now", "start now"}, TextCase{"\v\fquit\t", "quit"},
                      TextCase{"\xc2\x85stop\xc2\xa0", "stop"},  // U+0085, U+00A0
                      TextCase{"\xe2\x80\xa8"
                               "exit\xe2\x80\xa9",
                               "exit"},                                  // U+2028, U+2029
                      TextCase{"\xe3\x80\x80stop\xe2\x80\x83", "stop"},  // ideographic, em space
                      TextCase{"St\xc3\x96P", "st\xc3\xb6p"},            // Latin-1 lowered
                      TextCase{"\xff"
                               "stop",
                               "\xef\xbf\xbdstop"},                      // invalid byte
                      TextCase{"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong form
                      TextCase{"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},  // cut sequence
                      TextCase{"\xed\xa0\x80",
                               "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}));  // surrogate

}  // namespace
}  // namespace marrowfen
