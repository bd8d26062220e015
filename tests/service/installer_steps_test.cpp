#include "platform/TestRegistryRoot.h"
#include "service/ChildProcess.h"

#include "agentlib/core/Fatal.h"
#include "service/AgentRegistry.h"
#include "service/InstallJournal.h"
#include "service/Installer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

int bindAny(int type, int port) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? fd : -1;
}

// The probes bind the real TFTP and FTP ports: only inside a network
// namespace of the child's own, where nothing else can hold or want them.
TEST(InstallerPorts, HeldPortsAreReportedFreeOnesNot) {
    const ChildResult result = runInChild([] {
        if (::unshare(CLONE_NEWNET) != 0) return 77;
        std::printf("free=%d ", probePort(SOCK_STREAM, 21, "TCP", "FTP"));
        const int held = bindAny(SOCK_DGRAM, 69);
        if (held < 0) return 78;
        std::printf("held=%d", probePort(SOCK_DGRAM, 69, "UDP", "TFTP"));
        return 0;
    });
    if (result.status == 77) GTEST_SKIP() << "no network namespace for the probes";
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output,
              "free=1 \nWARNING: the Kesto service expects to bind to UDP port 69 (TFTP)\n"
              "but this server already has a service bound to that port.\nheld=0");
}

class InstallerFolders : public testing::Test {
protected:
    TestRegistryRoot m_root;
};

TEST_F(InstallerFolders, PathSettingsAreStoredAbsolute) {
    const fs::path before = fs::current_path();
    fs::current_path(m_root.folder());
    EXPECT_EQ(setPathSetting("install-dir", std::string("kesto/"), "/opt/kesto"), m_root.folder() + "/kesto");
    fs::current_path(before);
    EXPECT_EQ(getRegistryString("install-dir"), m_root.folder() + "/kesto");
    // Nothing given: the stored folder, else the fallback.
    EXPECT_EQ(setPathSetting("install-dir", std::nullopt, "/opt/kesto"), m_root.folder() + "/kesto");
    EXPECT_EQ(setPathSetting("log-dir", std::string(), "/opt/kesto"), "/opt/kesto");
}

TEST_F(InstallerFolders, RootsFullControlIsKeptOrGiven) {
    const std::string dir = m_root.folder() + "/install";
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0755);
    unsigned mode = 0;
    fixInstallFolderAcl(dir);
    EXPECT_EQ(getRegistryDword("install-acl-check"), 1);
    ASSERT_TRUE(hasFullControl(dir, mode));
    EXPECT_EQ(mode, 0755u);

    ::chmod(dir.c_str(), 0055);
    EXPECT_FALSE(hasFullControl(dir, mode));
    setRegistryDword("install-acl-check", 0);
    fixInstallFolderAcl(dir);
    EXPECT_EQ(getRegistryDword("install-acl-check"), 1);
    EXPECT_TRUE(hasFullControl(dir, mode));
    EXPECT_EQ(mode, 0755u);
}

TEST_F(InstallerFolders, AFolderThatCannotBeMadeEndsTheRun) {
    const std::string file = m_root.folder() + "/file";
    { std::FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }
    const ChildResult result = runInChild([&file] {
        createPath(file + "/kesto");
        return 0;
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output.rfind("Failed to create path: ", 0), 0u) << result.output;
}

TEST_F(InstallerFolders, AFailedInstallationIsUndone) {
    setRegistryString("tenant-url", "https://before.kesto.cloud");
    setRegistryString("tenant-secret", "kept");
    const std::string made = m_root.folder() + "/opt/kesto/logs";
    const ChildResult result = runInChild([&made]() -> int {
        InstallJournal::begin();
        createPath(made);
        resetRegistry();
        setRegistryString("tenant-url", "https://after.kesto.cloud");
        fatal(1, "Input is required but -noprompt was specified. The installation will not proceed.\n");
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output,
              "Input is required but -noprompt was specified. The installation will not proceed.\n"
              "\nThe installation did not complete; undoing its changes.\n");
    EXPECT_FALSE(fs::exists(m_root.folder() + "/opt"));
    EXPECT_EQ(getRegistryString("tenant-url"), "https://before.kesto.cloud");
    EXPECT_EQ(getRegistryString("tenant-secret"), "kept");
}

TEST_F(InstallerFolders, ACompletedInstallationKeepsItsChanges) {
    const std::string made = m_root.folder() + "/opt/kesto";
    const ChildResult result = runInChild([&made]() -> int {
        InstallJournal::begin();
        createPath(made);
        setRegistryString("install-dir", made);
        InstallJournal::commit();
        fatal(1, "later\n");
    });
    EXPECT_EQ(result.output, "later\n");
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_EQ(getRegistryString("install-dir"), made);
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace

namespace {

constexpr uid_t kNobody = 65534;

struct stat statOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st;
}

// A folder someone else may write into gives that someone root: the
// services run its executables as root.
TEST_F(InstallerFolders, AnInstallFolderOthersMayWriteIsMadeRootsAlone) {
    const std::string dir = m_root.folder() + "/shared";
    fs::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    fixInstallFolderAcl(dir);
    const struct stat st = statOf(dir);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(getRegistryDword("install-acl-check"), 1);
}

// The chown and chmod of a folder that was there before are part of the
// installation: a failed one gives the folder back as it was.
TEST_F(InstallerFolders, AFailedInstallGivesAnExistingFolderBack) {
    const std::string dir = m_root.folder() + "/existing";
    fs::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);
    const ChildResult result = runInChild([&dir]() -> int {
        InstallJournal::begin();
        fixInstallFolderAcl(dir);
        const struct stat during = statOf(dir);
        std::printf("during %u %o\n", static_cast<unsigned>(during.st_uid), during.st_mode & 07777);
        fatal(1, "refused\n");
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output.rfind("during 0 755\nrefused\n", 0), 0u) << result.output;
    const struct stat after = statOf(dir);
    EXPECT_EQ(after.st_uid, kNobody);
    EXPECT_EQ(after.st_gid, kNobody);
    EXPECT_EQ(after.st_mode & 07777, 0775u);
}

// Whoever may rename a folder above the install folder may swap in a folder
// of their own: the installation refuses it in one line and makes nothing.
TEST_F(InstallerFolders, NoInstallBelowAFolderOthersMayRename) {
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
        std::string reason;
    };
    const Case cases[] = {
        {"writable by all", 0, 0777, "writable by group or others"},
        {"another user's", kNobody, 0755, "owned by user 65534"},
    };
    for (const Case& c : cases) {
        const std::string parent = m_root.folder() + "/parent-" + std::to_string(c.owner) + "-" + std::to_string(c.mode);
        fs::create_directory(parent);
        ASSERT_EQ(::chown(parent.c_str(), c.owner, 0), 0);
        ASSERT_EQ(::chmod(parent.c_str(), c.mode), 0);
        const std::string dir = parent + "/kesto";
        const ChildResult result = runInChild([&dir] {
            createPath(dir);
            return 0;
        });
        EXPECT_EQ(result.status, 1) << c.what;
        EXPECT_EQ(result.output, "Cannot install into " + dir + ": the folder " + parent + " above it is " + c.reason + "\n")
            << c.what;
        EXPECT_FALSE(fs::exists(dir)) << c.what;
    }
    // A sticky folder (as /tmp) keeps others from renaming root's entries.
    const std::string sticky = m_root.folder() + "/sticky";
    fs::create_directory(sticky);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    createPath(sticky + "/kesto");
    EXPECT_TRUE(fs::is_directory(sticky + "/kesto"));
}

// The folders the installer makes are root's and 0755 whatever the umask.
TEST_F(InstallerFolders, MadeFoldersHaveTheirModeWhateverTheUmask) {
    for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
        const std::string top = m_root.folder() + "/umask" + std::to_string(mask);
        const mode_t saved = ::umask(mask);
        createPath(top + "/opt/kesto");
        ::umask(saved);
        for (const std::string& dir : {top, top + "/opt", top + "/opt/kesto"}) {
            EXPECT_EQ(statOf(dir).st_mode & 07777, 0755u) << dir << " umask " << mask;
        }
    }
}

}  // namespace
