// The shell's line handling and option reading, by table.

#include <gtest/gtest.h>

#include "agentlib/shell/ShellOptions.h"
#include "agentlib/shell/ShellText.h"

namespace {

struct WordsCase {
    std::string line;
    std::vector<std::string> words;
};

TEST(ShellText, TrimsAsciiSpaceAndSplitsAtSingleBlanks) {
    EXPECT_EQ(trimAscii(" \t\r\n\v\fhelp me \r\n"), "help me");
    EXPECT_EQ(trimAscii(" \t "), "");
    const std::vector<WordsCase> cases = {
        {"help", {"help"}},
        {"a  b   c", {"a", "b", "c"}},
        {"a\tb c", {"a\tb", "c"}},
        {"   ", {}},
        {"", {}},
    };
    for (const WordsCase& c : cases) EXPECT_EQ(splitWords(c.line), c.words) << c.line;
}

TEST(ShellText, MasksCredentialWordsOfTheCommandsThatCarryThem) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ssh 10.0.0.1 admin pw1 uptime", "ssh 10.0.0.1 admin **** uptime"},
        {"ssh 10.0.0.1 admin", "ssh 10.0.0.1 admin"},
        {"snmpcred community c0mm", "snmpcred community ****"},
        {"snmpcred user bob auth sha apass priv aes ppass", "snmpcred user bob auth sha **** priv aes ****"},
        {"snmpcred auth sha", "snmpcred auth sha"},
        {"setconf proxy-pass hunter2", "setconf proxy-pass ****"},
        {"setconf tenant-secret abc", "setconf tenant-secret ****"},
        {"setconf debug 1", "setconf debug 1"},
        {"tail Agent.log pass", "tail Agent.log pass"},
    };
    for (const auto& [line, masked] : cases) EXPECT_EQ(maskedCommandLine(line), masked) << line;
}

TEST(ShellText, ShowsSecretSettingsMasked) {
    for (const char* key : {"s3-log-secret-access-key", "proxy-pass", "tenant-secret", "Shell.snmp-community",
                            "RavlinForwarder.token"}) {
        EXPECT_EQ(shownSettingValue(key, "v"), "****") << key;
    }
    for (const char* key : {"s3-log-access-key-id", "log-dir", "passive-ports"}) {
        EXPECT_EQ(shownSettingValue(key, "v"), "v") << key;
    }
}

TEST(ShellOptions, AreReadAsPosixOptionsAre) {
    struct Case {
        std::vector<std::string> words;
        std::string letters;
        std::string options;  // letter, '=' value, or '!' missing, '?' unknown; blank-separated
        std::vector<std::string> operands;
    };
    const std::vector<Case> cases = {
        {{"-c", "10", "-t", "5"}, "+c:t:", "c=10 t=5", {}},
        {{"-c10", "-t5"}, "+c:t:", "c=10 t=5", {}},
        {{"-c"}, "+c:t:", "c!", {}},
        {{"-x"}, "+c:t:", "x?", {}},
        {{"-c", "5", "now", "-t", "3"}, "+c:t:", "c=5", {"now", "-t", "3"}},
        {{"--", "-c"}, "+c:t:", "", {"-c"}},
        {{"foo", "-a"}, "aA:en", "a", {"foo"}},
        {{"-an", "-A", "inet"}, "aA:en", "a n A=inet", {}},
        {{"-aZ"}, "aA:en", "a Z?", {}},
        {{"-", "-A"}, "aA:en", "A!", {"-"}},
    };
    for (const Case& c : cases) {
        const ShellOptionList read = readShellOptions(c.words, c.letters);
        std::string got;
        for (const ShellOption& option : read.options) {
            if (!got.empty()) got += ' ';
            got += option.letter;
            if (option.kind == ShellOption::MissingValue) got += '!';
            if (option.kind == ShellOption::Unknown) got += '?';
            if (option.kind == ShellOption::Ok && !option.value.empty()) got += "=" + option.value;
        }
        EXPECT_EQ(got, c.options) << c.letters << " " << ::testing::PrintToString(c.words);
        EXPECT_EQ(read.operands, c.operands) << ::testing::PrintToString(c.words);
    }
}

TEST(ShellOptions, ValuesMustBeginWithA32BitNumber) {
    for (const char* yes : {"10", "10x", " 7", "+3", "-2147483648", "2147483647", "0"}) {
        EXPECT_TRUE(beginsWithInt32(yes)) << yes;
    }
    for (const char* no : {"", "x", "-", " ", "2147483648", "-2147483649", "99999999999", "x10"}) {
        EXPECT_FALSE(beginsWithInt32(no)) << no;
    }
}

}  // namespace
