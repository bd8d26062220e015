#include "agentlib/core/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "TempFolder.h"
#include "agentlib/core/ChaosTrace.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/CurrentActor.h"
#include "agentlib/core/FileLogger.h"
#include "agentlib/core/LogChannels.h"
#include "agentlib/core/LogSetup.h"
#include "agentlib/core/StorageException.h"
#include "agentlib/core/StorageVolatile.h"

namespace {

std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// What the hook received, in order.
struct HookCalls {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> calls;
};

// A process-wide configuration over one in-memory layer, a fresh log folder,
// and no loggers or hook left behind.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        Config::global().reset();
        m_settings = std::make_shared<StorageVolatile>(StorageVolatile::Values{
            {"log-dir", m_folder.path().string()},
            {"log-local-time", "0"},
            {"log-name.global", "KestoAgent.log"},
            {"log-name.shell", "Shell.log"},
            {"debug.udp-trace", "0"},
            {"Logger.default.rotation", "1M"},
            {"Logger.default.archive", "number"},
            // Compression runs on a thread of its own; the tests look at files at once.
            {"Logger.default.compress", "false"},
            {"Logger.default.purgeCount", "5"},
            {"Logger.default.flush", "true"},
        });
        Config::global().addStorage(m_settings);
        m_hook = std::make_shared<HookCalls>();
        auto hook = m_hook;
        setLogHook([hook](const std::string& first, const std::string& second) {
            std::lock_guard guard(hook->mutex);
            hook->calls.emplace_back(first, second);
        });
    }

    void TearDown() override {
        setMainLogger(nullptr);
        for (LogChannel channel : kLogChannels) {
            setChannelLogger(channel, nullptr);
        }
        setLogHook(nullptr);
        setCurrentActorHooks(nullptr, nullptr);
        setLogLevel(6);
        Config::global().reset();
    }

    void set(const std::string& key, const std::string& value) { m_settings->set(key, value); }
    std::string path(const std::string& name) const { return m_folder.file(name); }
    bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }
    std::vector<std::pair<std::string, std::string>> hookCalls() {
        std::lock_guard guard(m_hook->mutex);
        return m_hook->calls;
    }

    TempFolder m_folder;
    std::shared_ptr<StorageVolatile> m_settings;
    std::shared_ptr<HookCalls> m_hook;
};

const std::regex kMainLine(R"(^\[Information\] \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[\d+\] \[\(none\)\] text$)");
const std::regex kChannelLine(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (.*)$)");

TEST_F(LogTest, LineBeforeAnyLoggerGoesToTheHook) {
    log(6, "early line");
    ASSERT_EQ(hookCalls().size(), 1u);
    EXPECT_EQ(hookCalls()[0].first, "log uninitialized");
    EXPECT_EQ(hookCalls()[0].second, "early line");
}

TEST_F(LogTest, LevelStartsAtSixAndIsStored) {
    EXPECT_EQ(logLevel(), 6);
    setLogLevel(8);
    EXPECT_EQ(logLevel(), 8);
}

TEST_F(LogTest, MainLineHasLevelUtcTimeProcessAndNoActorSource) {
    initLogging("global");
    log(6, "text");
    const auto lines = readLines(path("KestoAgent.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], kMainLine)) << lines[0];
    EXPECT_NE(lines[0].find("[" + std::to_string(getpid()) + "]"), std::string::npos);
    EXPECT_TRUE(hookCalls().empty());
}

TEST_F(LogTest, LevelNamesAndOutOfRangeLevelsAreClamped) {
    initLogging("global");
    const std::vector<std::pair<int, std::string>> cases = {
        {1, "Fatal"}, {2, "Critical"}, {3, "Error"}, {4, "Warning"}, {5, "Notice"},
        {6, "Information"}, {7, "Debug"}, {8, "Trace"}, {0, "Fatal"}, {-3, "Fatal"}, {9, "Trace"}};
    for (const auto& [level, name] : cases) {
        log(level, "x");
    }
    const auto lines = readLines(path("KestoAgent.log"));
    ASSERT_EQ(lines.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(lines[i].rfind("[" + cases[i].second + "] ", 0), 0u) << lines[i];
    }
}

// The running actor: its name and id, and a Config of its own that may hold
// a domain prefix.
Config* g_logActorConfig = nullptr;
Config* logTestActorConfig() { return g_logActorConfig; }
bool testActorName(std::string& nameAndId) {
    nameAndId = "Agent(7)";
    return true;
}

TEST_F(LogTest, ActorLineShowsDomainPrefixThenNameAndId) {
    initLogging("global");
    Config actorConfig(Config::global());
    actorConfig.addStorage(std::make_shared<StorageVolatile>(StorageVolatile::Values{{"domain-prefix", "acme.example"}}));
    g_logActorConfig = &actorConfig;
    setCurrentActorHooks(logTestActorConfig, testActorName);
    log(6, "inside");
    g_logActorConfig = nullptr;
    log(6, "actor without prefix");
    setCurrentActorHooks(nullptr, nullptr);
    log(6, "outside");

    const auto lines = readLines(path("KestoAgent.log"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("] [acme.example Agent(7)] inside"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("] [Agent(7)] actor without prefix"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("] [(none)] outside"), std::string::npos) << lines[2];
}

TEST_F(LogTest, EmptyLogDirLogsToConsoleAndCreatesNoFiles) {
    set("log-dir", "");
    set("log-name.wstrace", "WStrace.log");
    initLogging("global");
    testing::internal::CaptureStderr();
    log(6, "to the console");
    logWsTrace("no channel");
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_NE(console.find("[Information] "), std::string::npos);
    EXPECT_NE(console.find("[(none)] to the console"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(m_folder.path()));
    EXPECT_EQ(channelLogger(LogChannel::WsTrace), nullptr);
}

TEST_F(LogTest, MissingKeysFailInitialisation) {
    for (const char* key : {"log-dir", "log-local-time", "log-name.global"}) {
        SCOPED_TRACE(key);
        Config::global().reset();
        StorageVolatile::Values values = {
            {"log-dir", m_folder.path().string()}, {"log-local-time", "0"}, {"log-name.global", "KestoAgent.log"}};
        values.erase(key);
        Config::global().addStorage(std::make_shared<StorageVolatile>(values));
        EXPECT_THROW(initLogging("global"), StorageException);
    }
}

struct ChannelCase {
    LogChannel channel;
    const char* fileName;
    void (*write)(const std::string&);
};

void writeChaos(const std::string& text) {
    logChaosTrace(ChaosTraceRecord("worker", text, {}, "a", "b", 7));
}

const std::vector<ChannelCase> kChannelCases = {
    {LogChannel::HealthCheck, "HealthCheck.log", logHealthCheck},
    {LogChannel::WsTrace, "WStrace.log", logWsTrace},
    {LogChannel::Syslog, "Syslog.log", logSyslog},
    {LogChannel::Flowdex, "Flowdex.log", logFlowdex},
    {LogChannel::UdpTrace, "UDPTrace.log", logUdpTrace},
    {LogChannel::ChaosTrace, "Chaos.log", writeChaos},
    {LogChannel::MessageTally, "MessageTallyMetrics.log", logMessageTally},
};

TEST_F(LogTest, ChannelFilesExistOnlyWhenNamed) {
    initLogging("global");
    log(6, "main");
    for (const auto& c : kChannelCases) {
        c.write("unnamed");
    }
    EXPECT_EQ(std::vector<std::string>{"KestoAgent.log"}, [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder.path())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }());
}

TEST_F(LogTest, EachChannelWritesTimeAndTextToItsOwnFile) {
    set("debug.udp-trace", "1");
    for (const auto& c : kChannelCases) {
        set(std::string("log-name.") + logChannelName(c.channel), c.fileName);
    }
    initLogging("global");
    for (const auto& c : kChannelCases) {
        c.write(std::string("line for ") + c.fileName);
    }
    for (const auto& c : kChannelCases) {
        SCOPED_TRACE(c.fileName);
        const auto lines = readLines(path(c.fileName));
        ASSERT_EQ(lines.size(), 1u);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[0], match, kChannelLine)) << lines[0];
        if (c.channel == LogChannel::ChaosTrace) {
            EXPECT_NE(match[1].str().find("\"nature\":\"[7]\""), std::string::npos) << lines[0];
        } else {
            EXPECT_EQ(match[1].str(), std::string("line for ") + c.fileName);
        }
    }
    EXPECT_TRUE(readLines(path("KestoAgent.log")).empty());
}

TEST_F(LogTest, ChannelWithoutFileNameKeepsItsLoggerOnReinitialisation) {
    set("log-name.healthcheck", "HealthCheck.log");
    initLogging("global");
    auto first = channelLogger(LogChannel::HealthCheck);
    set("log-name.healthcheck", "");
    initLogging("global");
    EXPECT_EQ(channelLogger(LogChannel::HealthCheck), first);
}

TEST_F(LogTest, UdpTraceWritesOnlyWhileSwitchedOn) {
    set("log-name.udptrace", "UDPTrace.log");
    initLogging("global");
    logUdpTrace("while off");
    set("debug.udp-trace", "1");
    logUdpTrace("while on");
    set("debug.udp-trace", "not a number");
    logUdpTrace("while unreadable");
    const auto lines = readLines(path("UDPTrace.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("while on"), std::string::npos);
}

// Writes enough to pass a 1 KB rotation limit and reports whether the file rotated.
bool rotatesAfterTwoKilobytes(const std::string& folder, const std::string& fileName, void (*write)(const std::string&)) {
    for (int i = 0; i < 40; ++i) {
        write(std::string(80, 'x'));
    }
    return std::filesystem::exists(folder + "/" + fileName + ".0");
}

TEST_F(LogTest, ChannelRotationKeyOverridesTheDefaultForThatFileOnly) {
    set("log-name.wstrace", "WStrace.log");
    set("log-name.healthcheck", "HealthCheck.log");
    // Case is ignored when keys are matched.
    set("LOGGER.WSTRACE.ROTATION", "1 K");
    initLogging("global");
    const std::string folder = m_folder.path().string();
    EXPECT_TRUE(rotatesAfterTwoKilobytes(folder, "WStrace.log", logWsTrace));
    EXPECT_FALSE(rotatesAfterTwoKilobytes(folder, "HealthCheck.log", logHealthCheck));
    EXPECT_TRUE(hookCalls().empty());
}

TEST_F(LogTest, PurgeCountLimitsArchivedFiles) {
    set("log-name.wstrace", "WStrace.log");
    set("Logger.wstrace.rotation", "1 K");
    set("Logger.default.purgeCount", "2");
    initLogging("global");
    for (int i = 0; i < 200; ++i) {
        logWsTrace(std::string(80, 'y'));
    }
    // The library purges the oldest archives by time, which within one second
    // is not always the highest number: count them instead.
    int archives = 0;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder.path())) {
        archives += entry.path().filename().string().rfind("WStrace.log.", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(archives, 2);
}

TEST_F(LogTest, BadLoggerPropertyIsReportedAndSkipped) {
    set("Logger.default.notAProperty", "1");
    set("Logger.global.purgeCount", "many");
    set("Logger.global.password", "hunter2");
    initLogging("global");
    log(6, "still logging");

    const auto calls = hookCalls();
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.first.rfind("ignored logger property ", 0), 0u) << call.first;
        EXPECT_EQ(call.second, path("KestoAgent.log"));
        EXPECT_EQ(call.first.find("hunter2"), std::string::npos) << call.first;
    }
    EXPECT_EQ(calls[0].first.rfind("ignored logger property Logger.default.notAProperty=1: ", 0), 0u);
    EXPECT_EQ(calls[1].first.rfind("ignored logger property Logger.global.password=<redacted>: ", 0), 0u);
    EXPECT_EQ(calls[2].first.rfind("ignored logger property Logger.global.purgeCount=many: ", 0), 0u);

    const auto lines = readLines(path("KestoAgent.log"));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("[Warning] ", 0), 0u);
    EXPECT_NE(lines[3].find("still logging"), std::string::npos);
}

TEST_F(LogTest, UnwritableFileReportsExceptionNameAndLineToTheHook) {
    set("log-name.global", "missing-folder/KestoAgent.log");
    initLogging("global");
    log(6, "lost line");
    const auto calls = hookCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].first.empty());
    EXPECT_NE(calls[0].first, "log uninitialized");
    EXPECT_NE(calls[0].second.find("lost line"), std::string::npos);
}

TEST_F(LogTest, LocalTimeChangesOnlyTheMainLog) {
    const char* oldTz = std::getenv("TZ");
    const std::string savedTz = oldTz ? oldTz : "";
    // Five hours east of UTC, without needing time-zone data.
    setenv("TZ", "KST-5", 1);
    tzset();
    set("log-local-time", "1");
    set("log-name.syslog", "Syslog.log");
    initLogging("global");
    log(6, "main");
    logSyslog("channel");
    if (oldTz) {
        setenv("TZ", savedTz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();

    auto secondsOf = [](const std::string& line, size_t at) {
        std::tm parts{};
        strptime(line.substr(at, 19).c_str(), "%Y-%m-%d %H:%M:%S", &parts);
        return timegm(&parts);
    };
    const auto mainLines = readLines(path("KestoAgent.log"));
    const auto channelLines = readLines(path("Syslog.log"));
    ASSERT_EQ(mainLines.size(), 1u);
    ASSERT_EQ(channelLines.size(), 1u);
    const auto mainTime = secondsOf(mainLines[0], std::string("[Information] [").size());
    const auto channelTime = secondsOf(channelLines[0], 1);
    const auto utcNow = std::time(nullptr);
    EXPECT_LE(std::abs(channelTime - utcNow), 60);
    EXPECT_LE(std::abs(mainTime - channelTime - 5 * 3600), 60);
}

TEST_F(LogTest, LogPlainWritesTheBareText) {
    initLogging("global");
    logPlain("bare text");
    EXPECT_EQ(readLines(path("KestoAgent.log")), std::vector<std::string>{"bare text"});
}

TEST_F(LogTest, ShellLogWritesConsoleAndFileAndLogShellOnlyTheFile) {
    initShellLog(true);
    testing::internal::CaptureStderr();
    log(6, "both");
    logShell("file only");
    logPlain("plain");
    const std::string console = testing::internal::GetCapturedStderr();

    EXPECT_NE(console.find("both"), std::string::npos);
    EXPECT_EQ(console.find("file only"), std::string::npos);
    EXPECT_NE(console.find("plain\n"), std::string::npos);
    const auto lines = readLines(path("Shell.log"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("] [(none)] both"), std::string::npos);
    EXPECT_NE(lines[1].find("] [(none)] file only"), std::string::npos);
    EXPECT_NE(lines[2].find("] [(none)] plain"), std::string::npos);
}

TEST_F(LogTest, ShellLogWithoutFileIsConsoleOnly) {
    initShellLog(false);
    logShell("nowhere");
    EXPECT_FALSE(exists("Shell.log"));
    set("log-dir", "");
    initShellLog(true);
    logShell("nowhere either");
    EXPECT_FALSE(exists("Shell.log"));
}

TEST_F(LogTest, HookThatLogsDoesNotRecurse) {
    setLogHook([](const std::string&, const std::string& second) { log(6, "again: " + second); });
    testing::internal::CaptureStderr();
    log(6, "first");
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_NE(console.find("log uninitialized (again: first)"), std::string::npos) << console;
}

TEST_F(LogTest, HookThatThrowsDoesNotReachTheCaller) {
    setLogHook([](const std::string&, const std::string&) { throw std::runtime_error("store unwritable"); });
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(log(6, "kept"));
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_NE(console.find("log uninitialized (kept) [log hook failed: store unwritable]"), std::string::npos)
        << console;
}

TEST_F(LogTest, FileLoggerWritesBeginAndEndLines) {
    const std::string file = path("ActorTable.log");
    TempFolder::write(file, "old content\n");
    {
        FileLogger logger(file, false);
        logger.log(6, "row");
        logger.logRaw(6, "raw row");
    }
    const auto lines = readLines(file);
    ASSERT_EQ(lines.size(), 4u);
    const std::regex stamped(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (.*)$)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, stamped));
    EXPECT_EQ(match[1].str(), file + " begins");
    ASSERT_TRUE(std::regex_match(lines[1], match, stamped));
    EXPECT_EQ(match[1].str(), "row");
    EXPECT_EQ(lines[2], "raw row");
    ASSERT_TRUE(std::regex_match(lines[3], match, stamped));
    EXPECT_EQ(match[1].str(), "end of log");

    { FileLogger appended(file, true); }
    EXPECT_EQ(readLines(file).size(), 6u);
}

// Replacing the loggers while other threads log must neither crash nor lose
// lines (run under AddressSanitizer in CI).
TEST_F(LogTest, ReinitialisingWhileOtherThreadsLogIsSafe) {
    set("log-name.wstrace", "WStrace.log");
    initLogging("global");
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&go, t] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kLines; ++i) {
                log(6, "writer " + std::to_string(t) + " line " + std::to_string(i));
                logWsTrace("trace " + std::to_string(i));
            }
        });
    }
    go = true;
    for (int i = 0; i < 30; ++i) {
        initLogging("global");
    }
    for (auto& writer : writers) {
        writer.join();
    }
    setMainLogger(nullptr);
    for (LogChannel channel : kLogChannels) {
        setChannelLogger(channel, nullptr);
    }
    EXPECT_EQ(readLines(path("KestoAgent.log")).size(), static_cast<size_t>(kThreads * kLines));
    EXPECT_EQ(readLines(path("WStrace.log")).size(), static_cast<size_t>(kThreads * kLines));
    EXPECT_TRUE(hookCalls().empty());
}

}  // namespace

// The services write their logs as root: a link put in place of the log
// file (by whoever could write the folder before it was made root's) must
// not send the lines into the file it points at.
TEST_F(LogTest, ALinkInPlaceOfTheLogFileIsNotFollowed) {
    const std::string target = path("root-only.conf");
    TempFolder::write(target, "secret settings\n");
    std::filesystem::create_symlink(target, path("KestoAgent.log"));
    initLogging("global");
    log(6, "text");
    EXPECT_EQ(readLines(target), std::vector<std::string>{"secret settings"});
    EXPECT_FALSE(std::filesystem::is_symlink(path("KestoAgent.log")));
    const auto lines = readLines(path("KestoAgent.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], kMainLine)) << lines[0];
}

// Made 0640 whatever the umask.
TEST_F(LogTest, ANewLogFileIsReadableByOwnerAndGroupOnly) {
    const mode_t saved = ::umask(0);
    initLogging("global");
    ::umask(saved);
    log(6, "text");
    struct stat st {};
    ASSERT_EQ(::stat(path("KestoAgent.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}
