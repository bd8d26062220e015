#include "platform/TestRegistryRoot.h"

#include "platform/RegistryKey.h"
#include "service/AgentRegistry.h"
#include "service/CrashDumps.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class CrashDumpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_logDir = m_root.folder() + "/logs";
        std::filesystem::create_directories(m_logDir);
    }
    std::vector<std::filesystem::path> dumps() {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(m_logDir)) {
            if (entry.path().extension() == ".dmp") found.push_back(entry.path());
        }
        return found;
    }
    TestRegistryRoot m_root;
    std::string m_logDir;
};

TEST_F(CrashDumpsTest, NoLogFolderIsAnError) {
    std::string error = "caller default";
    EXPECT_EQ(enableCrashDumps("KestoService", error), ENOENT);
    EXPECT_EQ(error, "No configured log directory");
    EXPECT_FALSE(registryStore()->keyExists(werLocalDumpsKey("KestoService")));
}

TEST_F(CrashDumpsTest, SettingsAreWrittenOnceAndRemoved) {
    setRegistryString("log-dir", m_logDir);
    std::string error = "caller default";
    ASSERT_EQ(enableCrashDumps("KestoService", error), 0);
    EXPECT_EQ(error, "caller default");
    RegistryKey key(werLocalDumpsKey("KestoService"), true);
    EXPECT_EQ(key.type("DumpFolder"), RegistryType::ExpandSz);
    EXPECT_EQ(key.getString("DumpFolder"), m_logDir);
    EXPECT_EQ(key.getInt("DumpCount"), 4);

    // Existing settings stay as the operator may have changed them.
    setRegistryString("log-dir", "/elsewhere");
    key = RegistryKey(werLocalDumpsKey("KestoService"));
    key.setInt("DumpCount", 0);
    ASSERT_EQ(enableCrashDumps("KestoService", error), 0);
    EXPECT_EQ(key.getString("DumpFolder"), m_logDir);
    EXPECT_EQ(key.getInt("DumpCount"), 0);

    disableCrashDumps("KestoService");
    EXPECT_FALSE(key.exists());
    disableCrashDumps("KestoService");
}

TEST_F(CrashDumpsTest, NothingAppliedWithoutSettings) {
    EXPECT_FALSE(applyCrashDumpSettings("KestoAgentService"));
}

TEST_F(CrashDumpsTest, CrashLeavesAReportAndOldReportsArePruned) {
    setRegistryString("log-dir", m_logDir);
    std::string error;
    ASSERT_EQ(enableCrashDumps("KestoService", error), 0);
    for (int i = 0; i < 5; ++i) {
        const std::string old = m_logDir + "/KestoAgentService.1." + std::to_string(i) + ".dmp";
        std::ofstream(old) << "old";
        const auto stamp = std::filesystem::file_time_type::clock::now() - std::chrono::hours(10 - i);
        std::filesystem::last_write_time(old, stamp);
    }

    const pid_t pid = ::fork();
    if (pid == 0) {
        // No kernel core file from this test.
        const struct rlimit none {0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        if (!applyCrashDumpSettings("KestoAgentService")) ::_exit(3);
        ::raise(SIGSEGV);
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);

    const auto found = dumps();
    EXPECT_EQ(found.size(), 4u);  // three newest old reports and the new one
    EXPECT_FALSE(std::filesystem::exists(m_logDir + "/KestoAgentService.1.0.dmp"));
    EXPECT_FALSE(std::filesystem::exists(m_logDir + "/KestoAgentService.1.1.dmp"));
    bool sawReport = false;
    for (const auto& path : found) {
        if (path.filename().string().rfind("KestoAgentService." + std::to_string(pid) + ".", 0) != 0) continue;
        sawReport = true;
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str().rfind("signal 11\naddress 0x", 0), 0u) << text.str().substr(0, 200);
        EXPECT_NE(text.str().find("maps:\n"), std::string::npos);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_TRUE(sawReport);
}

}  // namespace
