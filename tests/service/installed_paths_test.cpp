#include "platform/TestRegistryRoot.h"

#include "service/AgentRegistry.h"
#include "service/InstalledPaths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace {

TEST(InstalledPaths, OneSeparatorWhetherOrNotTheFolderEndsWithOne) {
    TestRegistryRoot root;
    setRegistryString("install-dir", "/opt/kesto/");
    EXPECT_EQ(installedPathFor("KestoAgentService", false), "/opt/kesto/KestoAgentService");
    setRegistryString("install-dir", "/opt/kesto");
    EXPECT_EQ(installedPathFor("KestoAgentService", false), "/opt/kesto/KestoAgentService");
    EXPECT_EQ(agentExeName(), "KestoAgentService");
    EXPECT_EQ(watchdogExeName(), "KestoWatchdogService");
    EXPECT_EQ(sharedExeName(), "KestoService");
}

TEST(InstalledPaths, NotInstalledWithoutFolderOrExecutables) {
    TestRegistryRoot root;
    EXPECT_FALSE(isInstalled());

    const std::string dir = root.folder() + "/install";
    std::filesystem::create_directories(dir);
    setRegistryString("install-dir", dir);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(isInstalled());
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.rfind("Warning: readlink failed: ", 0), 0u) << printed;
    // The test stops at the agent: one warning only.
    EXPECT_EQ(printed.find("Warning", 1), std::string::npos) << printed;

    std::ofstream(dir + "/KestoAgentService") << "x";
    std::ofstream(dir + "/KestoWatchdogService") << "x";
    EXPECT_TRUE(isInstalled());
}

TEST(InstalledPaths, LinksAreResolvedToTheirTargets) {
    TestRegistryRoot root;
    const std::string dir = root.folder() + "/install";
    std::filesystem::create_directories(dir + "/releases/r1");
    std::ofstream(dir + "/releases/r1/KestoService") << "x";
    std::filesystem::create_symlink("releases/r1/KestoService", dir + "/KestoAgentService");
    std::filesystem::create_symlink(dir + "/releases/r1/KestoService", dir + "/KestoWatchdogService");
    setRegistryString("install-dir", dir);

    EXPECT_EQ(installedPathFor("KestoAgentService", true), dir + "/releases/r1/KestoService");
    EXPECT_EQ(installedPathFor("KestoWatchdogService", true), dir + "/releases/r1/KestoService");
    EXPECT_EQ(installedPathFor("KestoAgentService", false), dir + "/KestoAgentService");
    EXPECT_TRUE(isInstalled());

    std::filesystem::remove(dir + "/releases/r1/KestoService");
    EXPECT_FALSE(isInstalled());  // dangling links are not installed executables
}

TEST(InstalledPaths, ModulePathIsTheAbsoluteInvocationPath) {
    const std::string path = modulePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("test_service", 0), 0u) << path;
}

}  // namespace
