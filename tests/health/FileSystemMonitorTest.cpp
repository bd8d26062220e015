// The file-system check below a temporary install folder: what a passing
// check leaves behind, what makes it fail, and the names it refuses; and the
// monitor's first metric.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "actor/ActorTestSupport.h"
#include "agentlib/health/FileSystemMonitor.h"
#include "TempFolder.h"
#include "net/SessionTestSupport.h"

namespace fs = std::filesystem;

namespace {

class FileSystemCheckTest : public ActorTest {
protected:
    void SetUp() override {
        ActorTest::SetUp();
        m_install = m_folder.path() / "install";
        fs::create_directories(m_install);
        setKey("install-dir", m_install.string());
        setKey("FileSystemMonitor.scratch-dir", "kesto_scratch");
        setKey("FileSystemMonitor.test-dir-name", "");
        setKey("FileSystemMonitor.test-file-name", "");
    }

    fs::path scratch() const { return m_install / "kesto_scratch"; }

    TempFolder m_folder;
    fs::path m_install;
};

TEST_F(FileSystemCheckTest, APassingCheckLeavesNoScratchFolder) {
    // Files of someone else in the scratch folder go with it.
    fs::create_directories(scratch() / "old");
    TempFolder::write((scratch() / "old" / "left.txt").string(), "x");
    EXPECT_TRUE(FileSystemMonitor::checkFileSystem());
    EXPECT_FALSE(fs::exists(scratch()));
    EXPECT_TRUE(fs::exists(m_install));

    setKey("FileSystemMonitor.test-dir-name", "dir");
    setKey("FileSystemMonitor.test-file-name", "file.txt");
    EXPECT_TRUE(FileSystemMonitor::checkFileSystem());
    EXPECT_FALSE(fs::exists(scratch()));
}

TEST_F(FileSystemCheckTest, AFileInTheWayFailsWithAWarningAndIsLeftAlone) {
    TempFolder::write(scratch().string(), "not a folder");
    EXPECT_FALSE(FileSystemMonitor::checkFileSystem());
    EXPECT_TRUE(fs::is_regular_file(scratch()));
    EXPECT_EQ(m_logger->countContaining("4 Failed to create or write file: "), 1u);
}

TEST_F(FileSystemCheckTest, AFileWhereTheTestFileGoesFailsTheWrite) {
    setKey("FileSystemMonitor.test-dir-name", "dir");
    setKey("FileSystemMonitor.test-file-name", "file.txt");
    fs::create_directories(scratch() / "dir" / "file.txt");
    EXPECT_FALSE(FileSystemMonitor::checkFileSystem());
    EXPECT_EQ(m_logger->countContaining("4 Failed to write file " + (scratch() / "dir" / "file.txt").string()), 1u);
    // A failed write removes nothing.
    EXPECT_TRUE(fs::exists(scratch() / "dir"));
}

TEST_F(FileSystemCheckTest, NamesThatLeaveTheInstallFolderAreRefused) {
    // What a refused name would have removed stays.
    fs::create_directories(m_folder.path() / "sibling");
    struct Case {
        const char* key;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"FileSystemMonitor.scratch-dir", ".."},
        {"FileSystemMonitor.scratch-dir", "../sibling"},
        {"FileSystemMonitor.scratch-dir", "a/../../sibling"},
        {"FileSystemMonitor.scratch-dir", (m_folder.path() / "sibling").string()},
        {"FileSystemMonitor.scratch-dir", "."},
        {"FileSystemMonitor.test-dir-name", "../../sibling"},
        {"FileSystemMonitor.test-file-name", "/etc/kesto-test"},
    };
    for (const Case& c : cases) {
        setKey("FileSystemMonitor.scratch-dir", "kesto_scratch");
        setKey("FileSystemMonitor.test-dir-name", "");
        setKey("FileSystemMonitor.test-file-name", "");
        setKey(c.key, c.value);
        EXPECT_FALSE(FileSystemMonitor::checkFileSystem()) << c.key << " = " << c.value;
        EXPECT_TRUE(fs::exists(m_folder.path() / "sibling")) << c.value;
        EXPECT_TRUE(fs::exists(m_install)) << c.value;
    }
    EXPECT_FALSE(fs::exists("/etc/kesto-test"));
    EXPECT_EQ(m_logger->countContaining("4 Failed to create or write file: "), cases.size());
}

TEST_F(FileSystemCheckTest, AMissingInstallFolderSettingFails) {
    setKey("install-dir", "");
    EXPECT_FALSE(FileSystemMonitor::checkFileSystem());
    EXPECT_EQ(m_logger->countContaining("4 Failed to create or write file: install-dir is empty"), 1u);
}

TEST_F(FileSystemCheckTest, TheFirstMetricCarriesTheFirstCheck) {
    setKey("HealthMonitor.health-report-period-ms", "30000");
    setKey("FileSystemMonitor.interval-ms", "60000");
    startSystem();
    auto inbox = std::make_shared<Inbox>();
    ActorRef parent = spawn(scripted([inbox](ScriptedActor& actor) {
                                actor.onMessage = [inbox](const MessagePtr& m) { inbox->put({m, Actor::sender()}); };
                            }),
                            "HealthMonitor");
    ActorRef monitor = spawn(FileSystemMonitor::props(parent), "FileSystemMonitor");
    Received metric = inbox->take([](const Message& m) { return m.v1().health().has_health_metric(); });
    ASSERT_TRUE(metric.message);
    EXPECT_EQ(metric.sender, monitor);
    EXPECT_EQ(metric.message->id, Message::kInternalId);
    EXPECT_EQ(metric.message->v1().health().health_metric().type(), HealthMetric::CAN_WRITE_FILES);
    EXPECT_EQ(metric.message->v1().health().health_metric().value(), 1);
    EXPECT_FALSE(fs::exists(scratch()));
    stopAndWait(monitor);
    stopAndWait(parent);
    inbox->clear();
}

} // namespace
