// Path normalization and the names of the report, the command-line reader
// and the command parser: pure functions over tables of cases.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agentlib/ftp/FtpCommandLine.h"
#include "agentlib/ftp/FtpPaths.h"

namespace {

struct StoredName {
    std::string argument;
    std::string directory;
    std::string fileName;
};

TEST(FtpPathsTest, StoredArgumentsGiveTheReportsDirectoryAndFileName) {
    const std::vector<StoredName> cases = {
        {"backups/r1.cfg", "backups", "r1.cfg"},
        {"/a/./b/../c.txt", "a", "c.txt"},
        {"r1.cfg", "", "r1.cfg"},
        {"..\\..\\x.txt", "", "x.txt"},
        {"/../../etc/passwd", "etc", "passwd"},
        {"a//b///c.cfg", "a/b", "c.cfg"},
        {"./x/./y.cfg", "x", "y.cfg"},
        {"a/b/../../../z", "", "z"},
        {"dir/sub/", "dir", "sub"},
        {"C:\\cfg\\r.cfg", "C:/cfg", "r.cfg"},
        {"...", "", "..."},
    };
    for (const auto& c : cases) {
        auto path = FtpPaths::fullPath("/", "/", c.argument);
        ASSERT_TRUE(path) << c.argument;
        const auto names = FtpPaths::splitStoredPath(*path);
        EXPECT_EQ(names.directory, c.directory) << c.argument << " -> " << *path;
        EXPECT_EQ(names.fileName, c.fileName) << c.argument << " -> " << *path;
    }
}

TEST(FtpPathsTest, NormalizationNeverLeavesTheRoot) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "/"},           {".", "/"},         {"..", "/"},          {"/..", "/"},
        {"/../..", "/"},     {"/a/..", "/"},     {"/a/b/..", "/a"},    {"/a/.", "/a"},
        {"/a/", "/a"},       {"C:/", "C:/"},     {"\\\\a\\\\b", "/a/b"}, {"../x", "/x"},
        {"./x", "/x"},       {"/a/./././b", "/a/b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(FtpPaths::normalizePath(in), out) << in;
}

TEST(FtpPathsTest, PathsThatNameNoFileOrAreTooLongAreRefused) {
    // Only "/" is left: no file name to report.
    for (const char* argument : {"/", "..", "a/..", ".", "../.."}) {
        auto path = FtpPaths::fullPath("/", "/", argument);
        ASSERT_TRUE(path) << argument;
        EXPECT_TRUE(FtpPaths::splitStoredPath(*path).fileName.empty()) << argument;
    }
    EXPECT_TRUE(FtpPaths::fullPath("/", "/", std::string(259, 'a')));
    EXPECT_FALSE(FtpPaths::fullPath("/", "/", std::string(260, 'a')));  // with its '/': 261
    EXPECT_FALSE(FtpPaths::fullPath("/", "/", std::string(261, 'a')));
    // Long only before normalization: accepted.
    EXPECT_TRUE(FtpPaths::fullPath("/", "/", std::string(200, '/') + "x"));
}

// Feeds `input` to a reader in chunks of `chunk` bytes; the lines, with
// "<too long>" where a line was refused.
std::vector<std::string> readLines(const std::string& input, size_t chunk) {
    FtpLineReader reader;
    std::vector<std::string> lines;
    size_t at = 0;
    std::string line;
    for (;;) {
        auto scan = reader.next(line);
        if (scan == FtpLineReader::Scan::Line) {
            lines.push_back(line);
            continue;
        }
        if (scan == FtpLineReader::Scan::TooLong) {
            lines.push_back("<too long>");
            continue;
        }
        if (at >= input.size()) break;
        const size_t n = std::min({chunk, reader.freeLength(), input.size() - at});
        std::copy_n(input.data() + at, n, reader.freeSpace());
        reader.received(n);
        at += n;
    }
    return lines;
}

struct LineCase {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
};

TEST(FtpLineReaderTest, EndOfLineBytesLineLengthsAndSkipping) {
    const std::string l291(291, 'x');
    const std::string l292(292, 'y');
    const std::vector<LineCase> cases = {
        {"crlf", "NOOP\r\nSYST\r\n", {"NOOP", "SYST"}},
        {"empty lines and a lone LF", "NOOP\r\n\r\n\nNOOP\n", {"NOOP", "NOOP"}},
        {"NUL between, CR at the end", std::string("NOOP\0SYST\r", 10), {"NOOP", "SYST"}},
        {"bare CR", "NOOP\rSYST\r", {"NOOP", "SYST"}},
        {"no end of line", "NOOP", {}},
        {"291 characters", l291 + "\r\nNOOP\r\n", {l291, "NOOP"}},
        {"292 characters", l292 + "\r\nNOOP\r\n", {"<too long>", "NOOP"}},
        {"1000 characters", std::string(1000, 'z') + "\nNOOP\n", {"<too long>", "NOOP"}},
        {"long then NUL", l292 + std::string("\0NOOP\0", 6), {"<too long>", "NOOP"}},
    };
    for (const auto& c : cases) {
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
            EXPECT_EQ(readLines(c.input, chunk), c.lines) << c.name << ", chunks of " << chunk;
        }
    }
}

TEST(FtpCommandParserTest, WordsAreUpperCasedArgumentsKeepTheirCase) {
    struct Case {
        std::string line;
        FtpCommand command;
        bool hasArgument;
        std::string argument;
    };
    const std::vector<Case> cases = {
        {"user Tenant", FtpCommand::USER, true, "Tenant"},
        {"USER tenant", FtpCommand::USER, true, "tenant"},
        {"PASS", FtpCommand::PASS, false, ""},
        {"PASS ", FtpCommand::PASS, true, ""},
        {"STOR a b  c", FtpCommand::STOR, true, "a b  c"},
        {"xMkD d", FtpCommand::XMKD, true, "d"},
        {"XYZ", FtpCommand::Unknown, false, ""},
        {"NOOPX", FtpCommand::Unknown, false, ""},
        {"", FtpCommand::Unknown, false, ""},
        {" NOOP", FtpCommand::Unknown, true, "NOOP"},
        {"opts utf8 on", FtpCommand::OPTS, true, "utf8 on"},
    };
    for (const auto& c : cases) {
        ParsedCommand parsed = parseCommand(c.line);
        EXPECT_EQ(parsed.command, c.command) << c.line;
        EXPECT_EQ(parsed.hasArgument, c.hasArgument) << c.line;
        EXPECT_EQ(parsed.argument, c.argument) << c.line;
    }
    const char* words[] = {"QUIT", "USER", "PASS", "NOOP", "ALLO", "SITE", "HELP", "SYST", "STRU", "MODE",
                           "TYPE", "CLNT", "PORT", "PASV", "LIST", "NLST", "CWD",  "XCWD", "FEAT", "MDTM",
                           "PWD",  "XPWD", "CDUP", "XCUP", "STAT", "ABOR", "REST", "RETR", "STOR", "APPE",
                           "STOU", "SIZE", "DELE", "RNFR", "RNTO", "MKD",  "XMKD", "RMD",  "XRMD", "OPTS"};
    for (int i = 0; i < 40; ++i) EXPECT_EQ(static_cast<int>(parseCommand(words[i]).command), i) << words[i];
}

}  // namespace
