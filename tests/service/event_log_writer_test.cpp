#include "CapturingLogger.h"
#include "platform/TestRegistryRoot.h"

#include "platform/SyslogEventSink.h"
#include "service/AgentRegistry.h"
#include "service/EventLogWriter.h"
#include "service/EventMessages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <unistd.h>

namespace {

std::vector<std::string> fileLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class RecordingSink : public EventSink {
public:
    void write(const EventRecord& event) override {
        events.push_back(event);
        if (fail) throw std::runtime_error("event log unavailable");
    }
    std::vector<EventRecord> events;
    bool fail = false;
};

class EventLogWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        setLogLevel(6);
        m_eventsFile = m_root.folder() + "/logs/events.log";
        // No syslog socket at this path: the sink falls back to the file.
        setEventSink(std::make_shared<SyslogEventSink>(m_eventsFile, m_root.folder() + "/no-dev-log"));
    }
    void TearDown() override { setEventSink(nullptr); }

    TestRegistryRoot m_root;
    ScopedCapturingLogger m_logger;
    std::string m_eventsFile;
    EventLogWriter m_writer{"KestoWatchdog", "agent-init"};
};

TEST_F(EventLogWriterTest, EventGivesMirrorLineAndFileEntry) {
    setRegistryDword("agent-init", 4);
    m_writer.logText("succeeded", "start", 4);

    const auto lines = m_logger->entries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 6);
    EXPECT_EQ(lines[0].text, "SERVER_STATUS_UPDATE KestoWatchdog succeeded start init:4");

    const auto entries = fileLines(m_eventsFile);
    ASSERT_EQ(entries.size(), 1u);
    const std::string expected = " KestoWatchdog[" + std::to_string(::getpid()) +
                                 "]: [0x000003E8 SERVER_STATUS_UPDATE] KestoWatchdog succeeded when requested to start ";
    EXPECT_NE(entries[0].find(expected), std::string::npos) << entries[0];
}

TEST_F(EventLogWriterTest, TypeZeroIsALogLineOnlyAndOnlyAtDebugLevel) {
    m_writer.logEvent(WATCHDOG_SERVICE_CREATE_SHARED_MEMORY, "KestoWatchdog", 0);
    EXPECT_TRUE(m_logger->lines().empty());
    setLogLevel(7);
    m_writer.logEvent(WATCHDOG_SERVICE_CREATE_SHARED_MEMORY, "KestoWatchdog", 0);
    const auto lines = m_logger->entries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 7);
    EXPECT_EQ(lines[0].text, "WATCHDOG_SERVICE_CREATE_SHARED_MEMORY KestoWatchdog init:-1");
    EXPECT_TRUE(fileLines(m_eventsFile).empty());
}

TEST_F(EventLogWriterTest, ErrorCodesAndExtraInsertStrings) {
    m_writer.logError(UNABLE_TO_START_SERVICE, 5);
    m_writer.logFailure("Service", "stop", 1060);
    m_writer.logErrorText(UPGRADE_ERROR, "KestoAgent", "MoveFile", 32);

    const auto lines = m_logger->entries();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(lines[0].text, "UNABLE_TO_START_SERVICE KestoWatchdog 0x00000005 init:-1");
    EXPECT_EQ(lines[1].text, "SERVER_STATUS_UPDATE KestoWatchdog Service stop failed with error 0x00000424 init:-1");
    EXPECT_EQ(lines[2].text, "UPGRADE_ERROR KestoAgent MoveFile 0x00000020 init:-1");

    const auto entries = fileLines(m_eventsFile);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_NE(entries[0].find("[0xC00003EA UNABLE_TO_START_SERVICE] Unable to start service KestoWatchdog due to "
                              "error 0x00000005"),
              std::string::npos);
    // Strings beyond the text's last insert appear only in the log line.
    EXPECT_NE(entries[1].find("] KestoWatchdog Service when requested to stop "), std::string::npos);
    EXPECT_EQ(entries[1].find("failed with error"), std::string::npos);
    EXPECT_NE(entries[2].find("An upgrade of the KestoAgent service encountered an error: MoveFile failed with "
                              "error 0x00000020"),
              std::string::npos);
}

TEST_F(EventLogWriterTest, InsertStringsCannotForgeEntries) {
    m_writer.logText("succeeded\n2026-01-01T00:00:00Z KestoAgent[1]: [0x000003E8 FAKE] x", "start", 4);
    EXPECT_EQ(fileLines(m_eventsFile).size(), 1u);
}

TEST_F(EventLogWriterTest, ErrorIsLoggedWhenTheEventLogFails) {
    auto sink = std::make_shared<RecordingSink>();
    sink->fail = true;
    setEventSink(sink);
    setLogLevel(3);
    m_writer.logError(UNABLE_TO_STOP_SERVICE, 1);
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0].type, 1);
    EXPECT_EQ(sink->events[0].source, "KestoWatchdog");
    const auto lines = m_logger->entries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 3);
}

TEST(EventLogWriter, TypesMapToLevels) {
    EXPECT_EQ(EventLogWriter::levelForType(1), 3);
    EXPECT_EQ(EventLogWriter::levelForType(2), 4);
    EXPECT_EQ(EventLogWriter::levelForType(3), 7);
    EXPECT_EQ(EventLogWriter::levelForType(4), 6);
    EXPECT_EQ(EventLogWriter::levelForType(0), 7);
    EXPECT_EQ(EventLogWriter::levelForType(8), 7);
    EXPECT_EQ(EventLogWriter::formatCode(0xC00007D4), "0xc00007d4");
}

TEST(EventMessages, RenderPlacesInsertStrings) {
    EXPECT_EQ(renderEventText(WATCHDOG_SERVICE_OPEN_SHARED_MEMORY, {"KestoWatchdog"}),
              "Opened shared watchdog memory named \"KestoWatchdog\"");
    EXPECT_EQ(renderEventText(AGENT_CONNECTED, {"ignored"}), "The Kesto agent is connected to the cloud");
    EXPECT_EQ(renderEventText(UNABLE_TO_OPEN_SERVICE, {"KestoAgent"}), "Unable to open service KestoAgent due to error ");
    EXPECT_EQ(eventMessages().size(), 27u);
}

}  // namespace
