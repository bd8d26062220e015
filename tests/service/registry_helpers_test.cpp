#include "platform/TestRegistryRoot.h"

#include "platform/RegistryKey.h"
#include "service/AgentRegistry.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(RegistryHelpers, AbsentOtherTypeAndAllBitsSet) {
    TestRegistryRoot root;
    EXPECT_EQ(getRegistryString("tenant-url"), "");
    EXPECT_EQ(getRegistryDword("debug"), -1);

    ASSERT_TRUE(setRegistryDword("debug", 1));
    ASSERT_TRUE(setRegistryDword("all-bits", -1));
    ASSERT_TRUE(setRegistryString("tenant-url", "https://acme.example.com"));
    EXPECT_EQ(getRegistryDword("DEBUG"), 1);
    EXPECT_EQ(getRegistryDword("all-bits"), -1);
    EXPECT_EQ(getRegistryString("debug"), "");          // a dword is no string
    EXPECT_EQ(getRegistryDword("tenant-url"), -1);      // a string is no dword
    EXPECT_EQ(getRegistryString("tenant-url"), "https://acme.example.com");
}

TEST(RegistryHelpers, LongTextsAreReturnedWhole) {
    TestRegistryRoot root;
    const std::string secret(300, 's');
    const std::string path = "/opt/" + std::string(5000, 'p');
    ASSERT_TRUE(setRegistryString("tenant-secret", secret));
    ASSERT_TRUE(setRegistryString("install-dir", path));
    EXPECT_EQ(getRegistryString("tenant-secret"), secret);
    EXPECT_EQ(getRegistryString("install-dir"), path);
}

TEST(RegistryHelpers, ValuesAreSeenByOtherProcesses) {
    TestRegistryRoot root;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const bool ok = setRegistryString("kesto-version", "release-2026-w50.git.0123abcd") &&
                        setRegistryDword("agent-init", 4);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(getRegistryString("kesto-version"), "release-2026-w50.git.0123abcd");
    EXPECT_EQ(getRegistryDword("agent-init"), 4);
}

TEST(RegistryHelpers, DeleteNeverCreatesTheKey) {
    TestRegistryRoot root;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(deleteRegistryValue("agent-upgrade"));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.rfind("Unable to open registry key HKEY_LOCAL_MACHINE\\Software\\Kesto\\Agent\\1.0 (", 0), 0u)
        << printed;
    EXPECT_FALSE(registryStore()->keyExists(kAgentRegistryKey));

    ASSERT_TRUE(setRegistryString("agent-upgrade", "/tmp/new"));
    EXPECT_TRUE(deleteRegistryValue("agent-upgrade"));
    EXPECT_FALSE(deleteRegistryValue("agent-upgrade"));
    EXPECT_EQ(getRegistryString("agent-upgrade"), "");
}

TEST(RegistryHelpers, UnwritableStoreReportsAndAnswersFalse) {
    TestRegistryRoot root;
    // A file where the store's root folder should be.
    ASSERT_EQ(::close(::open(root.root().c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(setRegistryString("tenant-url", "x"));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Unable to open registry key HKEY_LOCAL_MACHINE\\Software\\Kesto\\Agent\\1.0 ("),
              std::string::npos)
        << printed;
    EXPECT_EQ(getRegistryString("tenant-url"), "");
    EXPECT_EQ(getRegistryDword("debug"), -1);
}

}  // namespace
