// The sibling executable's repair and the watchdog-upgrade test, on real
// files and links in a scratch install folder.

#include "agentlib/core/Config.h"
#include "agentlib/core/StorageVolatile.h"
#include "platform/ServiceTestFolders.h"
#include "platform/TestRegistryRoot.h"
#include "service/AgentRegistry.h"
#include "service/BuddyService.h"
#include "CapturingLogger.h"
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
        writeProgram(m_install + "/KestoService-1.0/KestoService", "release 1");
        writeProgram(m_install + "/KestoService-2.0/KestoService", "release 2");
        setRegistryString("install-dir", m_install);
    }
    void TearDown() override { Config::global().reset(); }

    static void write(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    // A stand-in executable the system can start, named by `name`.
    static std::string program(const std::string& name) { return "#!/bin/sh\n# " + name + "\n"; }
    static void writeProgram(const std::string& path, const std::string& name) {
        write(path, program(name));
        ::chmod(path.c_str(), 0755);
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
    ScopedCapturingLogger m_log;
    ScopedEventRecorder m_events;
    std::string m_install;
};

// A pending replacement: the upgrade value names a file, signed or not.
class ReplacementTest : public RepairTest {};

TEST_F(ReplacementTest, SignedReplacementTakesTheSiblingsPlace) {
    for (bool siblingPresent : {true, false}) {
        SCOPED_TRACE(siblingPresent);
        BuddyService watchdog(watchdogDescriptor, agentDescriptor, 0);
        if (siblingPresent) writeProgram(path("KestoAgentService"), "old agent");
        writeProgram(path("staged"), "new agent");
        ASSERT_TRUE(signFileWithTestKey(path("staged"), "pubkey"));
        setRegistryString("agent-upgrade", path("staged"));
        EXPECT_TRUE(watchdog.repairBuddyBinary());
        EXPECT_EQ(read(path("KestoAgentService")), program("new agent"));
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
    writeProgram(path("KestoWatchdogService"), "old watchdog");
    writeProgram(path("staged"), "new watchdog");
    ASSERT_TRUE(signFileWithTestKey(path("staged"), "pubkey_prev"));
    setRegistryString("watchdog-upgrade", path("staged"));
    EXPECT_TRUE(agent.repairBuddyBinary());
    EXPECT_EQ(read(path("KestoWatchdogService")), program("new watchdog"));
}

// A refused replacement stays on disk for a look, but never keeps the agent
// down: its value goes and the executable in place starts.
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
        writeProgram(path("KestoAgentService"), "old agent");
        std::string staged = path("staged");
        writeProgram(staged, "new agent");
        const std::string variant = c.variant;
        if (variant == "changed") {
            ASSERT_TRUE(signFileWithTestKey(staged, "pubkey"));
            writeProgram(staged, "new agent, then changed");
        } else if (variant == "empty") {
            write(staged + ".sig", "");
        } else if (variant == "outside") {
            staged = m_registry.folder() + "/elsewhere";
            writeProgram(staged, "new agent");
            ASSERT_TRUE(signFileWithTestKey(staged, "pubkey"));
        } else {
            fs::remove(staged + ".sig");
        }
        setRegistryString("agent-upgrade", staged);
        const std::size_t before = errorSteps().size();
        EXPECT_TRUE(watchdog.repairBuddyBinary());
        EXPECT_EQ(read(path("KestoAgentService")), program("old agent"));
        EXPECT_EQ(getRegistryString("agent-upgrade"), "");
        EXPECT_TRUE(entryExists(staged));
        EXPECT_GE(m_log->countContaining("Refused the pending replacement " + staged), 1u);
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
    writeProgram(path("KestoAgentService"), "old agent");
    setRegistryString("agent-upgrade", path("gone"));
    EXPECT_TRUE(watchdog.repairBuddyBinary());
    EXPECT_EQ(read(path("KestoAgentService")), program("old agent"));
    EXPECT_EQ(getRegistryString("agent-upgrade"), "");
    EXPECT_EQ(tempFiles(), 0);
    const auto steps = errorSteps();
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_NE(steps[0].find("MoveFileEx(2)"), std::string::npos) << steps[0];
    EXPECT_NE(steps[1].find("Kesto Watchdog"), std::string::npos) << steps[1];
}

TEST_F(RepairTest, AgentPointsTheWatchdogAtItsOwnRelease) {
    BuddyService agent(agentDescriptor, watchdogDescriptor, 0);
    link("KestoService-2.0/KestoService", "KestoAgentService");
    writeProgram(path("KestoWatchdogService"), "old watchdog");
    writeProgram(path("KestoWatchdogService.old"), "older watchdog");
    EXPECT_TRUE(agent.repairBuddyBinary());
    ASSERT_TRUE(isLink(path("KestoWatchdogService")));
    EXPECT_EQ(fs::read_symlink(path("KestoWatchdogService")).string(), "KestoService-2.0/KestoService");
    EXPECT_EQ(read(path("KestoWatchdogService")), program("release 2"));
    EXPECT_EQ(read(path("KestoWatchdogService.old")), program("old watchdog"));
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

// An agent executable that cannot start is repaired like a missing one, and
// each repair says what it found.
TEST_F(RepairTest, WatchdogRepairsOnlyABrokenAgent) {
    struct Case {
        const char* name;
        std::function<void(RepairTest&)> arrange;
        std::string expectTarget;  // "" : a plain file left as it was
        std::string expectContent;
        std::string found;  // what the repair's log line says it found; "" : no repair
    };
    const std::vector<Case> cases = {
        {"HealthyLinkLeftAlone",
         [](RepairTest& t) { t.link("KestoService-1.0/KestoService", "KestoAgentService"); },
         "KestoService-1.0/KestoService", "release 1", ""},
        {"PlainFileLeftAlone", [](RepairTest& t) { t.writeProgram(t.path("KestoAgentService"), "plain agent"); }, "",
         "plain agent", ""},
        {"DanglingLinkReplacedByUsableBackup",
         [](RepairTest& t) {
             t.link("KestoService-9.9/KestoService", "KestoAgentService");
             t.link("KestoService-1.0/KestoService", "KestoAgentService.old");
         },
         "KestoService-1.0/KestoService", "release 1", "a link to KestoService-9.9/KestoService, which cannot be reached"},
        {"DanglingLinkWithoutBackupPointsAtWatchdogRelease",
         [](RepairTest& t) { t.link("KestoService-9.9/KestoService", "KestoAgentService"); },
         "KestoService-2.0/KestoService", "release 2", "a link to KestoService-9.9/KestoService"},
        {"DanglingLinkWithDanglingBackup",
         [](RepairTest& t) {
             t.link("KestoService-9.9/KestoService", "KestoAgentService");
             t.link("KestoService-8.8/KestoService", "KestoAgentService.old");
         },
         "KestoService-2.0/KestoService", "release 2", "a link to KestoService-9.9/KestoService"},
        {"MissingAgentPointsAtWatchdogRelease", [](RepairTest&) {}, "KestoService-2.0/KestoService", "release 2",
         "cannot start: missing"},
        {"DamagedFilePointsAtWatchdogRelease",
         [](RepairTest& t) {
             write(t.path("KestoAgentService"), std::string("\0\0garbage", 9));
             ::chmod(t.path("KestoAgentService").c_str(), 0755);
         },
         "KestoService-2.0/KestoService", "release 2", "not a program the system can start"},
        {"LinkToADamagedReleasePointsAtWatchdogRelease",
         [](RepairTest& t) {
             fs::create_directories(t.path("KestoService-3.0"));
             write(t.path("KestoService-3.0/KestoService"), "MZ not for this system");
             ::chmod(t.path("KestoService-3.0/KestoService").c_str(), 0755);
             t.link("KestoService-3.0/KestoService", "KestoAgentService");
         },
         "KestoService-2.0/KestoService", "release 2", "not a program the system can start"},
        {"FileWithoutExecutePermissionPointsAtWatchdogRelease",
         [](RepairTest& t) { write(t.path("KestoAgentService"), program("not executable")); },
         "KestoService-2.0/KestoService", "release 2", "not executable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path("KestoAgentService"));
        fs::remove(path("KestoAgentService.old"));
        fs::remove(path("KestoWatchdogService"));
        link("KestoService-2.0/KestoService", "KestoWatchdogService");
        c.arrange(*this);
        const size_t repairs = m_log->countContaining("cannot start: ");
        const size_t seen = c.found.empty() ? 0u : m_log->countContaining(c.found);
        BuddyService watchdog(watchdogDescriptor, agentDescriptor, 0);
        EXPECT_TRUE(watchdog.repairBuddyBinary());
        if (c.expectTarget.empty()) {
            EXPECT_FALSE(isLink(path("KestoAgentService")));
        } else {
            ASSERT_TRUE(isLink(path("KestoAgentService")));
            EXPECT_EQ(fs::read_symlink(path("KestoAgentService")).string(), c.expectTarget);
        }
        EXPECT_EQ(read(path("KestoAgentService")), program(c.expectContent));
        EXPECT_TRUE(errorSteps().empty());
        EXPECT_EQ(m_log->countContaining("cannot start: "), repairs + (c.found.empty() ? 0u : 1u));
        if (!c.found.empty()) {
            EXPECT_EQ(m_log->countContaining(c.found), seen + 1u) << c.found;
        }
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
    writeProgram(m_install + "/KestoService-1.0/Copy", "release 2");  // same bytes as release 2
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
