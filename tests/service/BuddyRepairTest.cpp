// The sibling executable's repair and the watchdog-upgrade test, on real
// files and links in a scratch install folder.

#include "agentlib/core/Config.h"
#include "agentlib/core/StorageVolatile.h"
#include "platform/ServiceTestFolders.h"
#include "platform/TestRegistryRoot.h"
#include "service/AgentRegistry.h"
#include "service/BuddyService.h"
#include "service/CaptureLogger.h"
#include "service/EventMessages.h"
#include "service/RecordingEventSink.h"
#include "service/ServiceDescriptor.h"
#include "service/TestSigning.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class RepairTest : public ::testing::Test {
protected:
    void SetUp() override {
        Config::global().reset();
        Config::global().addStorage(std::make_shared<StorageVolatile>());
        m_install = m_registry.folder() + "/install";
        fs::create_directories(m_install + "/KestoService-1.0");
        fs::create_directories(m_install + "/KestoService-2.0");
        write(m_install + "/KestoService-1.0/KestoService", "release 1");
        write(m_install + "/KestoService-2.0/KestoService", "release 2");
        setRegistryString("install-dir", m_install);
    }
    void TearDown() override { Config::global().reset(); }

    static void write(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static bool isLink(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }
    static bool entryExists(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }
public:
    std::string path(const std::string& name) const { return m_install + "/" + name; }
    void link(const std::string& target, const std::string& name) {
        ASSERT_EQ(::symlink(target.c_str(), path(name).c_str()), 0) << name;
    }

protected:
    std::vector<std::string> errorSteps() {
        std::vector<std::string> steps;
        for (const auto& event : m_events->events()) {
            if (event.id == UPGRADE_ERROR) steps.push_back(event.text);
        }
        return steps;
    }
    int tempFiles() const {
        int n = 0;
        for (const auto& entry : fs::directory_iterator(m_install)) {
            n += entry.path().filename().string().rfind("qvt", 0) == 0 ? 1 : 0;
        }
        return n;
    }

    ServiceTestFolders m_folders;
    TestRegistryRoot m_registry;
    ScopedCaptureLogger m_log;
    ScopedEventRecorder m_events;
    std::string m_install;
};

// A pending replacement: the upgrade value names a file, signed or not.
class ReplacementTest : public RepairTest {};

TEST_F(ReplacementTest, SignedReplacementTakesTheSiblingsPlace) {
    for (bool siblingPresent : {true, false}) {
        SCOPED_TRACE(siblingPresent);
        BuddyService watchdog(watchdogDescriptor, agentDescriptor, 0);
        if (siblingPresent) write(path("KestoAgentService"), "old agent");
        write(path("staged"), "new agent");
        ASSERT_TRUE(signFileWithTestKey(path("staged"), "pubkey"));
        setRegistryString("agent-upgrade", path("staged"));
        EXPECT_TRUE(watchdog.repairBuddyBinary());
        EXPECT_EQ(read(path("KestoAgentService")), "new agent");
        EXPECT_FALSE(entryExists(path("staged")));
        EXPECT_EQ(getRegistryString("agent-upgrade"), "");
        EXPECT_EQ(tempFiles(), 0);
        EXPECT_EQ(m_events->ids().back(), UPGRADE_FINISH);
        EXPECT_TRUE(errorSteps().empty());
        fs::remove(path("KestoAgentService"));
    }
}

TEST_F(ReplacementTest, PreviousReleaseKeyIsAccepted) {
    BuddyService agent(agentDescriptor, watchdogDescriptor, 0);
    write(path("KestoWatchdogService"), "old watchdog");
    write(path("staged"), "new watchdog");
    ASSERT_TRUE(signFileWithTestKey(path("staged"), "pubkey_prev"));
    setRegistryString("watchdog-upgrade", path("staged"));
    EXPECT_TRUE(agent.repairBuddyBinary());
    EXPECT_EQ(read(path("KestoWatchdogService")), "new watchdog");
}

TEST_F(ReplacementTest, UncheckedReplacementsAreRefusedAndKept) {
    struct Case {
        const char* name;
        const char* variant;
        const char* step;
    };
    const std::vector<Case> cases = {
        {"NoSignature", "unsigned", "signature check"},
        {"SignatureOfOtherContent", "changed", "signature check"},
        {"EmptySignature", "empty", "signature check"},
        {"OutsideTheInstallFolder", "outside", "replacement outside the install folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuddyService watchdog(watchdogDescriptor, agentDescriptor, 0);
        write(path("KestoAgentService"), "old agent");
        std::string staged = path("staged");
        write(staged, "new agent");
        const std::string variant = c.variant;
        if (variant == "changed") {
            ASSERT_TRUE(signFileWithTestKey(staged, "pubkey"));
            write(staged, "new agent, then changed");
        } else if (variant == "empty") {
            write(staged + ".sig", "");
        } else if (variant == "outside") {
            staged = m_registry.folder() + "/elsewhere";
            write(staged, "new agent");
            ASSERT_TRUE(signFileWithTestKey(staged, "pubkey"));
        } else {
            fs::remove(staged + ".sig");
        }
        setRegistryString("agent-upgrade", staged);
        const std::size_t before = errorSteps().size();
        EXPECT_FALSE(watchdog.repairBuddyBinary());
        EXPECT_EQ(read(path("KestoAgentService")), "old agent");
        EXPECT_EQ(getRegistryString("agent-upgrade"), staged);
        const auto steps = errorSteps();
        ASSERT_EQ(steps.size(), before + 2);
        EXPECT_NE(steps[before].find(c.step), std::string::npos) << steps[before];
        EXPECT_NE(steps[before + 1].find("Kesto Watchdog"), std::string::npos) << steps[before + 1];
        EXPECT_EQ(tempFiles(), 0);
        fs::remove(staged + ".sig");
    }
}

TEST_F(ReplacementTest, MissingReplacementKeepsTheEarlierExecutableInPlace) {
    BuddyService watchdog(watchdogDescriptor, agentDescriptor, 0);
    write(path("KestoAgentService"), "old agent");
    setRegistryString("agent-upgrade", path("gone"));
    EXPECT_FALSE(watchdog.repairBuddyBinary());
    EXPECT_EQ(read(path("KestoAgentService")), "old agent");
    EXPECT_EQ(getRegistryString("agent-upgrade"), path("gone"));
    EXPECT_EQ(tempFiles(), 0);
    const auto steps = errorSteps();
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_NE(steps[0].find("MoveFileEx(2)"), std::string::npos) << steps[0];
    EXPECT_NE(steps[1].find("Kesto Watchdog"), std::string::npos) << steps[1];
}

TEST_F(RepairTest, AgentPointsTheWatchdogAtItsOwnRelease) {
    BuddyService agent(agentDescriptor, watchdogDescriptor, 0);
    link("KestoService-2.0/KestoService", "KestoAgentService");
    write(path("KestoWatchdogService"), "old watchdog");
    write(path("KestoWatchdogService.old"), "older watchdog");
    EXPECT_TRUE(agent.repairBuddyBinary());
    ASSERT_TRUE(isLink(path("KestoWatchdogService")));
    EXPECT_EQ(fs::read_symlink(path("KestoWatchdogService")).string(), "KestoService-2.0/KestoService");
    EXPECT_EQ(read(path("KestoWatchdogService")), "release 2");
    EXPECT_EQ(read(path("KestoWatchdogService.old")), "old watchdog");
    EXPECT_TRUE(errorSteps().empty());
}

TEST_F(RepairTest, AgentLeavesAMissingWatchdogStopped) {
    BuddyService agent(agentDescriptor, watchdogDescriptor, 0);
    link("KestoService-2.0/KestoService", "KestoAgentService");
    EXPECT_FALSE(agent.repairBuddyBinary());
    const auto steps = errorSteps();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_NE(steps[0].find("Failed to backup existing binary: "), std::string::npos) << steps[0];
    EXPECT_FALSE(entryExists(path("KestoWatchdogService")));
}

TEST_F(RepairTest, WatchdogRepairsOnlyABrokenAgent) {
    struct Case {
        const char* name;
        std::function<void(RepairTest&)> arrange;
        std::string expectTarget;  // "" : a plain file left as it was
        std::string expectContent;
    };
    const std::vector<Case> cases = {
        {"HealthyLinkLeftAlone",
         [](RepairTest& t) { t.link("KestoService-1.0/KestoService", "KestoAgentService"); },
         "KestoService-1.0/KestoService", "release 1"},
        {"PlainFileLeftAlone", [](RepairTest&) {}, "", "plain agent"},
        {"DanglingLinkReplacedByUsableBackup",
         [](RepairTest& t) {
             t.link("KestoService-9.9/KestoService", "KestoAgentService");
             t.link("KestoService-1.0/KestoService", "KestoAgentService.old");
         },
         "KestoService-1.0/KestoService", "release 1"},
        {"DanglingLinkWithoutBackupPointsAtWatchdogRelease",
         [](RepairTest& t) { t.link("KestoService-9.9/KestoService", "KestoAgentService"); },
         "KestoService-2.0/KestoService", "release 2"},
        {"DanglingLinkWithDanglingBackup",
         [](RepairTest& t) {
             t.link("KestoService-9.9/KestoService", "KestoAgentService");
             t.link("KestoService-8.8/KestoService", "KestoAgentService.old");
         },
         "KestoService-2.0/KestoService", "release 2"},
        {"MissingAgentPointsAtWatchdogRelease", [](RepairTest&) {}, "KestoService-2.0/KestoService", "release 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path("KestoAgentService"));
        fs::remove(path("KestoAgentService.old"));
        fs::remove(path("KestoWatchdogService"));
        link("KestoService-2.0/KestoService", "KestoWatchdogService");
        if (std::string(c.name) == "PlainFileLeftAlone") write(path("KestoAgentService"), "plain agent");
        c.arrange(*this);
        BuddyService watchdog(watchdogDescriptor, agentDescriptor, 0);
        EXPECT_TRUE(watchdog.repairBuddyBinary());
        if (c.expectTarget.empty()) {
            EXPECT_FALSE(isLink(path("KestoAgentService")));
        } else {
            ASSERT_TRUE(isLink(path("KestoAgentService")));
            EXPECT_EQ(fs::read_symlink(path("KestoAgentService")).string(), c.expectTarget);
        }
        EXPECT_EQ(read(path("KestoAgentService")), c.expectContent);
        EXPECT_TRUE(errorSteps().empty());
    }
}

// The agent's test whether the watchdog runs another release: asked only
// after 30 live beats, only while the agent is not upgrading itself.
class UpgradeTestBuddy : public BuddyService {
public:
    UpgradeTestBuddy() : BuddyService(agentDescriptor, watchdogDescriptor, 0) {}
    int stops = 0;
    bool failDigest = false;

protected:
    bool heartbeat() override { return true; }
    bool siblingPingChanged() override { return true; }
    int askSiblingStop() override {
        ++stops;
        return kServiceQueryStopped;
    }
};

TEST_F(RepairTest, WatchdogUpgradeWhenPathsAndDigestsDiffer) {
    struct Case {
        const char* name;
        const char* agentTarget;
        const char* watchdogTarget;
        bool expected;
    };
    write(m_install + "/KestoService-1.0/Copy", "release 2");  // same bytes as release 2
    const std::vector<Case> cases = {
        {"SamePaths", "KestoService-2.0/KestoService", "KestoService-2.0/KestoService", false},
        {"SamePathsSpeltDifferently", "KestoService-2.0/KestoService", "./KestoService-2.0/../KestoService-2.0/KestoService",
         false},
        {"DifferentPathsSameDigest", "KestoService-2.0/KestoService", "KestoService-1.0/Copy", false},
        {"DifferentPathsDifferentDigests", "KestoService-2.0/KestoService", "KestoService-1.0/KestoService", true},
        {"DigestCannotBeTaken", "KestoService-2.0/KestoService", "KestoService-7.0/KestoService", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path("KestoAgentService"));
        fs::remove(path("KestoWatchdogService"));
        link(c.agentTarget, "KestoAgentService");
        link(c.watchdogTarget, "KestoWatchdogService");
        UpgradeTestBuddy agent;
        for (int i = 0; i < 29; ++i) agent.tick();
        EXPECT_EQ(agent.stops, 0);
        agent.tick();
        EXPECT_EQ(agent.stops, c.expected ? 1 : 0);
        EXPECT_EQ(agent.watchdogNeedsUpgrade(), c.expected);
        setRegistryString("agent-upgrade-version", "9.0");
        EXPECT_FALSE(agent.watchdogNeedsUpgrade());
        setRegistryString("agent-upgrade-version", "");
    }
    BuddyService watchdog(watchdogDescriptor, agentDescriptor, 0);
    EXPECT_FALSE(watchdog.watchdogNeedsUpgrade());
}

TEST(FileSha256, KnownDigests) {
    TestRegistryRoot scratch;
    const std::string file = scratch.folder() + "/data";
    {
        std::ofstream out(file);
        out << "abc";
    }
    const auto digest = fileSha256(file);
    ASSERT_EQ(digest.size(), 32u);
    EXPECT_EQ(digest[0], 0xba);
    EXPECT_EQ(digest[31], 0xad);
    EXPECT_THROW(fileSha256(scratch.folder() + "/missing"), std::exception);
}

}  // namespace
