// Texts made safe for proto3 strings and for log lines.

#include <gtest/gtest.h>

#include "agentlib/proxy/ReportText.h"

namespace {

TEST(ReportTextTest, InvalidUtf8BytesBecomeReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"latin1 caf\xE9", "latin1 caf" + r},
        {"overlong \xC0\xAF", "overlong " + r + r},
        {"surrogate \xED\xA0\x80", "surrogate " + r + r + r},
        {"above U+10FFFF \xF4\x90\x80\x80", "above U+10FFFF " + r + r + r + r},
        {"cut \xE2\x82", "cut " + r + r},
        {std::string("nul \0 kept", 10), std::string("nul \0 kept", 10)},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(validUtf8(input), expected) << input;
    }
}

TEST(ReportTextTest, ControlCharactersInNamesAreReplaced) {
    EXPECT_EQ(withoutControlCharacters("a\r\nb\tc\x7f" "d"), "a??b?c?d");
    EXPECT_EQ(withoutControlCharacters("caf\xC3\xA9"), "caf\xC3\xA9");
}

}  // namespace
