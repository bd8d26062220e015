#include "CapturingLogger.h"
#include "platform/TestRegistryRoot.h"

#include "agentlib/core/StorageException.h"
#include "platform/RegistryKey.h"
#include "service/AgentRegistry.h"
#include "service/ConfigStack.h"
#include "FileText.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

class ConfigStackTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_logDir = m_root.folder() + "/logs";
        ASSERT_EQ(::mkdir(m_logDir.c_str(), 0700), 0);
        ASSERT_TRUE(setRegistryString("install-dir", "/opt/kesto/"));
        ASSERT_TRUE(setRegistryString("log-dir", m_logDir));
    }
    void writeExtra(const std::string& text, mode_t mode = 0600) {
        std::ofstream(extraPath()) << text;
        ASSERT_EQ(::chmod(extraPath().c_str(), mode), 0);
    }
    std::string extraPath() const { return m_logDir + "/extra.conf"; }

    TestRegistryRoot m_root;
    std::string m_logDir;
};

TEST_F(ConfigStackTest, PrecedenceRegistryThenExtraThenComputedThenDefaults) {
    writeExtra("debug.websocket-trace = 1\ndebug.udp-trace = 1\nagent-shell-arg = -from-extra\n");
    ASSERT_TRUE(setRegistryDword("debug.udp-trace", 2));
    auto stack = buildConfigStack();

    EXPECT_EQ(stack->getString("debug.udp-trace"), "2");          // registry over extra.conf
    EXPECT_EQ(stack->getString("debug.websocket-trace"), "1");    // extra.conf over defaults
    EXPECT_EQ(stack->getString("agent-shell-arg"), "-from-extra"); // extra.conf over computed
    EXPECT_EQ(stack->getString("debug.metrics-dump"), "0");       // defaults
    EXPECT_FALSE(stack->getString("build-version").empty());      // build information

    EXPECT_EQ(stack->getString("agent-type"), "WindowsService");
    EXPECT_EQ(stack->getString("agent-exe"), "/opt/kesto/KestoAgentService");
    EXPECT_EQ(stack->getString("agent-shell-cmd-arg"), "-cmd");
    EXPECT_EQ(stack->getString("debug.actor-table-log-path"), m_logDir + "/ActorTable.log");
    EXPECT_EQ(stack->getString("extra-config-path"), extraPath());
    EXPECT_EQ(stack->getString("log-name.global"), "");
    EXPECT_EQ(stack->getString("install-dir"), "/opt/kesto/");

    try {
        stack->getString("no-such-key");
        FAIL();
    } catch (const StorageException& e) {
        EXPECT_STREQ(e.what(), "StorageException: No storage found for no-such-key");
    }
}

TEST_F(ConfigStackTest, WritesGoToTheLayerThatHoldsTheKey) {
    writeExtra("debug.websocket-trace = 1\n");
    const std::string extraBefore = readFileText(extraPath());
    auto stack = buildConfigStack();

    // Unknown keys land in the main registry key, typed.
    stack->set("agent-upgrade-version", "7");
    stack->set("agent-message", "log uninitialized (x)");
    EXPECT_EQ(getRegistryDword("agent-upgrade-version"), 7);
    EXPECT_EQ(getRegistryString("agent-message"), "log uninitialized (x)");
    EXPECT_EQ(stack->getString("agent-upgrade-version"), "7");
    stack->set("agent-upgrade-version", "");
    EXPECT_EQ(getRegistryString("agent-upgrade-version"), "");
    EXPECT_EQ(stack->getString("agent-upgrade-version"), "");

    // Computed and default layers change for this process only.
    stack->set("log-name.global", "KestoAgent.log");
    stack->set("debug.metrics-dump", "1");
    EXPECT_EQ(stack->getString("log-name.global"), "KestoAgent.log");
    EXPECT_EQ(stack->getString("debug.metrics-dump"), "1");
    EXPECT_FALSE(registryStore()->value(kAgentRegistryKey, "log-name.global").has_value());
    EXPECT_FALSE(registryStore()->value(kAgentRegistryKey, "debug.metrics-dump").has_value());

    // extra.conf keys change in memory; the operator's file stays as it was.
    stack->set("debug.websocket-trace", "0");
    EXPECT_EQ(stack->getString("debug.websocket-trace"), "0");
    EXPECT_EQ(readFileText(extraPath()), extraBefore);

    // Registry keys are written through.
    stack->set("install-dir", "/srv/kesto");
    EXPECT_EQ(getRegistryString("install-dir"), "/srv/kesto");

    auto next = buildConfigStack();
    EXPECT_EQ(next->getString("agent-upgrade-version"), "");
    EXPECT_EQ(next->getString("debug.metrics-dump"), "0");
    EXPECT_EQ(next->getString("debug.websocket-trace"), "1");
    EXPECT_EQ(next->getString("log-name.global"), "");
    EXPECT_EQ(next->getString("agent-exe"), "/srv/kesto/KestoAgentService");

    // A reload keeps the keys first written to the registry.
    stack->load();
    EXPECT_EQ(stack->getString("agent-message"), "log uninitialized (x)");
}

TEST_F(ConfigStackTest, LogNameInExtraConfWinsAndTakesTheWrite) {
    writeExtra("log-name.global = Operator.log\n");
    auto stack = buildConfigStack();
    EXPECT_EQ(stack->getString("log-name.global"), "Operator.log");
    stack->set("log-name.global", "KestoAgent.log");
    EXPECT_EQ(stack->getString("log-name.global"), "KestoAgent.log");
    EXPECT_FALSE(registryStore()->value(kAgentRegistryKey, "log-name.global").has_value());
}

TEST_F(ConfigStackTest, ExtraConfWritableByOthersIsIgnoredWithAWarning) {
    ScopedCapturingLogger logger;
    writeExtra("debug.websocket-trace = 1\n", 0666);
    auto stack = buildConfigStack();
    EXPECT_EQ(stack->getString("debug.websocket-trace"), "0");
    EXPECT_EQ(logger->countContaining("Ignoring " + extraPath() + ": writable by group or others"), 1u);

    ASSERT_EQ(::chmod(extraPath().c_str(), 0644), 0);
    ASSERT_EQ(::chown(extraPath().c_str(), 65534, 65534), 0);
    EXPECT_EQ(buildConfigStack()->getString("debug.websocket-trace"), "0");
    EXPECT_EQ(logger->countContaining("Ignoring " + extraPath() + ": owned by user 65534"), 1u);

    ASSERT_EQ(::chown(extraPath().c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(m_logDir.c_str(), 0777), 0);
    EXPECT_EQ(buildConfigStack()->getString("debug.websocket-trace"), "0");
    EXPECT_EQ(logger->countContaining("its folder is writable by group or others"), 1u);

    ASSERT_EQ(::chmod(m_logDir.c_str(), 0755), 0);
    EXPECT_EQ(buildConfigStack()->getString("debug.websocket-trace"), "1");
}

TEST_F(ConfigStackTest, MissingFoldersFailTheBuild) {
    ASSERT_TRUE(deleteRegistryValue("log-dir"));
    try {
        buildConfigStack();
        FAIL();
    } catch (const StorageException& e) {
        EXPECT_STREQ(e.what(), "StorageException: No value for log-dir");
    }
    ASSERT_TRUE(setRegistryString("log-dir", m_logDir));
    ASSERT_TRUE(deleteRegistryValue("install-dir"));
    EXPECT_THROW(buildConfigStack(), StorageException);
}

TEST_F(ConfigStackTest, ThirtyTwoBitSettingsAreCopiedOnce) {
    auto store = registryStore();
    store->setValue(kAgentRegistryKey32, RegistryValue::text("kesto-version", "old"));
    store->setValue(kAgentRegistryKey32, RegistryValue::text("tenant-url", "https://acme.example.com"));
    store->setValue(std::string(kAgentRegistryKey32) + "\\acme\\agent", RegistryValue::text("agent-id", "A1"));

    buildConfigStack();
    EXPECT_EQ(getRegistryString("tenant-url"), "https://acme.example.com");
    EXPECT_EQ(getRegistryString("kesto-version"), "old");
    EXPECT_EQ(store->value(std::string(kAgentRegistryKey) + "\\acme\\agent", "agent-id")->data, "A1");
    EXPECT_EQ(getRegistryDword("kesto-win-migrated"), 1);
    EXPECT_EQ(getRegistryString("log-dir"), m_logDir);  // values of the main key stay

    store->setValue(kAgentRegistryKey32, RegistryValue::text("tenant-url", "https://other.example.com"));
    buildConfigStack();
    EXPECT_EQ(getRegistryString("tenant-url"), "https://acme.example.com");
}

TEST_F(ConfigStackTest, NoCopyWithoutThirtyTwoBitVersion) {
    registryStore()->setValue(kAgentRegistryKey32, RegistryValue::text("tenant-url", "https://acme.example.com"));
    buildConfigStack();
    EXPECT_EQ(getRegistryString("tenant-url"), "");
    EXPECT_EQ(getRegistryDword("kesto-win-migrated"), -1);
}

}  // namespace
