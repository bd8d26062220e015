#include "agentlib/core/StorageStream.h"

#include <gtest/gtest.h>

#include <sstream>

#include "agentlib/core/StorageException.h"

namespace {

using Values = StorageStream::Values;

Values parse(const std::string& text) {
    StorageStream storage;
    std::istringstream in(text);
    storage.read(in);
    return storage.values();
}

std::string written(const Values& values) {
    StorageStream storage;
    for (const auto& [key, value] : values) {
        storage.set(key, value);
    }
    std::ostringstream out;
    storage.write(out);
    return out.str();
}

struct ParseCase {
    const char* name;
    const char* text;
    Values expected;
};

class TextFormatRead : public ::testing::TestWithParam<ParseCase> {};

TEST_P(TextFormatRead, YieldsTheRecords) {
    EXPECT_EQ(parse(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextFormatRead,
    ::testing::Values(
        ParseCase{"Empty", "", {}},
        ParseCase{"Plain", "ping.interval = 23000\n", {{"ping.interval", "23000"}}},
        ParseCase{"NoBlanksAroundEquals", "a=1\nb =2\nc= 3\n", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        ParseCase{"ValueHoldsEquals", "a = b = c\n", {{"a", "b = c"}}},
        ParseCase{"CommentAtColumnZero", "# a = 1\nb = 2\n", {{"b", "2"}}},
        ParseCase{"HashAfterBlanksIsText", "  # a = 1\n", {{"# a", "1"}}},
        ParseCase{"HashInsideValueIsText", "a = 1 # not a comment\n", {{"a", "1 # not a comment"}}},
        ParseCase{"QuotesKeepBlanks", "a = \" x \"\n", {{"a", " x "}}},
        ParseCase{"InnerQuotesStay", "a = \"x\" y\"\n", {{"a", "x\" y"}}},
        ParseCase{"SingleQuoteCharStays", "a = \"\n", {{"a", "\""}}},
        ParseCase{"EmptyQuotes", "a = \"\"\n", {{"a", ""}}},
        ParseCase{"DuplicateKeyLaterWins", "a = 1\na = 2\n", {{"a", "2"}}},
        ParseCase{"KeysAreCaseSensitive", "a = 1\nA = 2\n", {{"A", "2"}, {"a", "1"}}},
        ParseCase{"TabsAndCarriageReturnsTrimmed", "\ta\t=\t1\r\n", {{"a", "1"}}},
        ParseCase{"LastLineWithoutNewline", "a = 1\nb = 2", {{"a", "1"}, {"b", "2"}}},
        ParseCase{"LastLineEqualsOnly", "a = 1\nb =", {{"a", "1"}, {"b", ""}}},
        ParseCase{"LastLineWithoutEqualsIgnored", "a = 1\nstray text", {{"a", "1"}}},
        ParseCase{"CommentAtTheVeryEnd", "a = 1\n# last", {{"a", "1"}}},
        ParseCase{"LineWithoutEqualsJoinsNextKey", "stray\nb = 2\n", {{"stray\nb", "2"}}},
        ParseCase{"BlankLinesIgnored", "\n\na = 1\n\n\nb = 2\n\n", {{"a", "1"}, {"b", "2"}}},
        // A comment after a blank line stays a comment instead of joining
        // the next key.
        ParseCase{"BlankLineThenComment", "a = 1\n\n# note\nb = 2\n", {{"a", "1"}, {"b", "2"}}},
        ParseCase{"CrLfBlankLineThenComment", "a = 1\r\n\r\n# note\r\nb = 2\r\n",
                  {{"a", "1"}, {"b", "2"}}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(TextFormatRead, FailedStreamLeavesTheMapAlone) {
    StorageStream storage;
    std::istringstream first("a = 1\n");
    storage.read(first);
    std::istringstream failed("b = 2\n");
    failed.setstate(std::ios::failbit);
    storage.read(failed);
    EXPECT_EQ(storage.values(), (Values{{"a", "1"}}));
}

TEST(TextFormatWrite, SortedOneLinePerKey) {
    EXPECT_EQ(written({{"b", "2"}, {"a", "1"}, {"c", ""}}), "a = 1\nb = 2\nc = \n");
}

TEST(TextFormatWrite, QuotesOnlyWhatTrimmingWouldChange) {
    EXPECT_EQ(written({{"a", " x"}, {"b", "x\t"}, {"c", "x y"}}), "a = \" x\"\nb = \"x\t\"\nc = x y\n");
}

TEST(TextFormatWrite, RoundTripKeepsEveryValue) {
    const Values values{{"blanks", "  both  "},
                        {"empty", ""},
                        {"equals", "b = c"},
                        {"hash", "# x"},
                        {"quoted", "\"q\""},
                        {"quote-inside", "a\"b"},
                        {"url", "http://127.0.0.1:8080/"}};
    EXPECT_EQ(parse(written(values)), values);
}

TEST(StorageStream, MissingKeyIsNoValue) {
    StorageStream storage;
    try {
        storage.getString("absent");
        FAIL() << "no exception";
    } catch (const StorageException& e) {
        EXPECT_STREQ(e.what(), "StorageException: No value for absent");
    }
    std::string out = "untouched";
    EXPECT_FALSE(storage.tryGetString("absent", out));
    EXPECT_EQ(out, "untouched");
}

TEST(StorageStream, ForEachKeyInAscendingOrder) {
    auto storage = StorageStream();
    std::istringstream in("b = 1\na = 2\nc = 3\n");
    storage.read(in);
    std::string keys;
    storage.forEachKey([&keys](const std::string& key) { keys += key; });
    EXPECT_EQ(keys, "abc");
}

}  // namespace
