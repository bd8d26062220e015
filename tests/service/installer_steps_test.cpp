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
