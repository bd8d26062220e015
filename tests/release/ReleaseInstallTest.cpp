// The install folder's side of an upgrade on a temporary install folder
// with real links: the names a release may come with, the link switch with
// its backup and restore, and the purge of old release folders.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "actor/ActorTestSupport.h"
#include "agentlib/release/ReleaseInstall.h"
#include "TempFolder.h"

namespace fs = std::filesystem;

namespace {

TEST(ReleaseNames, VersionsAndSubPaths) {
    struct Case {
        std::string text;
        bool version;
        bool subPath;
    };
    const std::vector<Case> cases = {
        {"2026.12-1", true, true},       {"1.2.3+build_4", true, true}, {"abc.git.1f2e", true, true},
        {"..", false, false},            {"../..", false, false},       {"a/b", false, true},
        {"/etc/x", false, false},        {".hidden", false, true},      {"1..2", false, true},
        {"", false, true},               {"a b", false, true},          {"bin/../../x", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReleaseInstall::isValidVersion(c.text), c.version) << c.text;
        EXPECT_EQ(ReleaseInstall::isRelativeSubPath(c.text), c.subPath) << c.text;
    }
}

class ReleaseInstallTest : public ActorTest {
protected:
    void SetUp() override {
        ActorTest::SetUp();
        setLogLevel(7);
        m_dir = m_folder.path().string();
        setKey("install-dir", m_dir);
        setKey("ReleaseManager.purge-old-versions", "1");
        m_link = m_dir + "/KestoAgentService";
    }

    std::string release(const std::string& version) {
        const std::string folder = m_dir + "/KestoService-" + version;
        fs::create_directories(folder);
        const std::string binary = folder + "/KestoService";
        TempFolder::write(binary, "binary " + version);
        fs::permissions(binary, fs::perms(0600), fs::perm_options::replace);
        return binary;
    }

    TempFolder m_folder;
    std::string m_dir;
    std::string m_link;
};

TEST_F(ReleaseInstallTest, SwitchesTheLinkKeepingTheOldOne) {
    const std::string oldBinary = release("1.0");
    fs::create_symlink(oldBinary, m_link);
    TempFolder::write(m_link + ".old", "stale backup");
    const std::string newBinary = release("2.0");
    ASSERT_TRUE(ReleaseInstall::installLinks(m_link, newBinary));
    EXPECT_EQ(fs::read_symlink(m_link).string(), newBinary);
    EXPECT_EQ(fs::read_symlink(m_link + ".old").string(), oldBinary);
    EXPECT_EQ(TempFolder::read(m_link), "binary 2.0");
    struct stat info {};
    ASSERT_EQ(stat(newBinary.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
}

TEST_F(ReleaseInstallTest, AMissingLinkIsReportedAndStillMade) {
    const std::string binary = release("2.0");
    ASSERT_TRUE(ReleaseInstall::installLinks(m_link, binary));
    EXPECT_TRUE(m_logger->waitForLine("3 Binary is missing from directory"));
    EXPECT_TRUE(m_logger->waitForLine("6 Install dir contents: \n" + m_dir + "\n"));
    EXPECT_EQ(fs::read_symlink(m_link).string(), binary);
}

TEST_F(ReleaseInstallTest, AMissingBinaryPutsThePreviousFileBack) {
    const std::string oldBinary = release("1.0");
    fs::create_symlink(oldBinary, m_link);
    EXPECT_FALSE(ReleaseInstall::installLinks(m_link, m_dir + "/KestoService-2.0/KestoService"));
    EXPECT_EQ(fs::read_symlink(m_link).string(), oldBinary);
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_link + ".old")));
    EXPECT_EQ(m_logger->countContaining("3 Failed to setup symlink ("), 1u);
}

TEST_F(ReleaseInstallTest, PurgeKeepsTheRequestedAndTheRunningReleases) {
    const std::vector<std::string> removed = {"KestoService-2026.01-a", "KestoService-x.git.abcd12"};
    const std::vector<std::string> kept = {"KestoService-2026.12-keep",  "KestoService-2026.11-run",
                                           "KestoService-1.0",           "KestoService-2026.1-x",
                                           "KestoServiceX-2026.01-a",    "KestoService-y.git.ab",
                                           "other"};
    for (const auto& name : removed) fs::create_directories(m_dir + "/" + name + "/bin");
    for (const auto& name : kept) fs::create_directories(m_dir + "/" + name);
    // A plain file with a release's name is no release folder.
    TempFolder::write(m_dir + "/KestoService-2026.02-file", "x");
    ReleaseInstall::purgeReleases(m_dir, "KestoService", "2026.12-keep", "2026.11-run");
    for (const auto& name : removed) EXPECT_FALSE(fs::exists(m_dir + "/" + name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(m_dir + "/" + name)) << name;
    EXPECT_TRUE(fs::exists(m_dir + "/KestoService-2026.02-file"));
    EXPECT_TRUE(m_logger->waitForLine("6 removed old version 2026.01-a"));

    setKey("ReleaseManager.purge-old-versions", "0");
    fs::create_directories(m_dir + "/KestoService-2026.03-b");
    ReleaseInstall::purgeReleases(m_dir, "KestoService", "2026.12-keep", "2026.11-run");
    EXPECT_TRUE(fs::exists(m_dir + "/KestoService-2026.03-b"));
}

} // namespace
