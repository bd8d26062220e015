#include "CapturingLogger.h"
#include "CaseName.h"
#include "platform/TestRegistryRoot.h"

#include "agentlib/core/StorageException.h"
#include "platform/RegistryKey.h"
#include "service/AgentRegistry.h"
#include "service/StorageRegistry.h"

#include <gtest/gtest.h>

namespace {

struct SetCase {
    std::string text;
    bool dword;
};

// Plain decimal numbers become dwords; every other text is kept as text, so
// that it reads back unchanged ("010" stays "010", not 8).
class StorageRegistrySet : public ::testing::TestWithParam<SetCase> {};

TEST_P(StorageRegistrySet, StoresTypeAndRoundTrips) {
    TestRegistryRoot root;
    const SetCase& c = GetParam();
    StorageRegistry storage(kAgentRegistryKey, false);
    storage.set("value", c.text);
    EXPECT_EQ(storage.getString("value"), c.text);

    RegistryKey key(kAgentRegistryKey);
    EXPECT_EQ(key.type("value"), c.dword ? RegistryType::Dword : RegistryType::Sz);
    if (c.dword) {
        EXPECT_EQ(std::to_string(key.getInt("value")), c.text);
        EXPECT_EQ(storage.getInt("value"), std::stoi(c.text));
    } else {
        EXPECT_EQ(key.getString("value"), c.text);
        EXPECT_THROW(storage.getInt("value"), StorageException);
    }

    // A second storage reads what the first one wrote.
    StorageRegistry reread(kAgentRegistryKey, false);
    EXPECT_EQ(reread.getString("value"), c.text);
}

INSTANTIATE_TEST_SUITE_P(Texts, StorageRegistrySet,
                         ::testing::Values(SetCase{"42", true}, SetCase{"-7", true}, SetCase{"0", true},
                                           SetCase{"2147483647", true}, SetCase{"-2147483648", true},
                                           SetCase{" -7", false}, SetCase{"0x10", false}, SetCase{"010", false},
                                           SetCase{"12ab", false}, SetCase{"", false},
                                           SetCase{"99999999999", false}, SetCase{"2147483648", false},
                                           SetCase{"7 ", false}, SetCase{"+5", false}, SetCase{"-0", false},
                                           SetCase{"001122334455", false}),
                         [](const ::testing::TestParamInfo<SetCase>& info) { return caseName(info.param.text); });

TEST(StorageRegistry, ReadsTypedValuesOfTheKey) {
    TestRegistryRoot root;
    ::setenv("KESTO_TEST_LOGS", "/var/log/kesto", 1);
    RegistryKey key(kAgentRegistryKey);
    key.setString("tenant-url", "https://acme.example.com");
    key.setStringExpand("log-dir", "%KESTO_TEST_LOGS%/agent");
    key.setInt("debug", 1);
    StorageRegistry storage(kAgentRegistryKey, false);
    ::unsetenv("KESTO_TEST_LOGS");

    EXPECT_EQ(storage.getString("tenant-url"), "https://acme.example.com");
    EXPECT_EQ(storage.getString("log-dir"), "/var/log/kesto/agent");
    EXPECT_EQ(storage.getString("debug"), "1");
    EXPECT_EQ(storage.getInt("debug"), 1);
    try {
        storage.getInt("tenant-url");
        FAIL();
    } catch (const StorageException& e) {
        EXPECT_STREQ(e.what(), "StorageException: No value for tenant-url");
    }
    try {
        storage.getString("absent");
        FAIL();
    } catch (const StorageException& e) {
        EXPECT_STREQ(e.what(), "StorageException: No value for absent");
    }

    std::vector<std::string> names;
    storage.forEachKey([&](const std::string& name) { names.push_back(name); });
    EXPECT_EQ(names, (std::vector<std::string>{"tenant-url", "log-dir", "debug"}));
}

TEST(StorageRegistry, ChangedTypeIsNotAnsweredFromTheOldCache) {
    TestRegistryRoot root;
    StorageRegistry storage(kAgentRegistryKey, false);
    storage.set("kesto-ipv4-subnet", "none");
    storage.set("kesto-ipv4-subnet", "24");
    EXPECT_EQ(storage.getString("kesto-ipv4-subnet"), "24");
    storage.set("kesto-ipv4-subnet", "unknown");
    EXPECT_EQ(storage.getString("kesto-ipv4-subnet"), "unknown");
    EXPECT_THROW(storage.getInt("kesto-ipv4-subnet"), StorageException);
}

TEST(StorageRegistry, UnexpectedTypeIsSkippedAndReportedOnce) {
    TestRegistryRoot root;
    ScopedCapturingLogger logger;
    setLogLevel(6);
    RegistryKey(kAgentRegistryKey).setBinary("storage-registry-test-blob", std::string("\x01\x02", 2));
    StorageRegistry storage(kAgentRegistryKey, false);
    storage.load();
    StorageRegistry another(kAgentRegistryKey, false);
    EXPECT_THROW(storage.getString("storage-registry-test-blob"), StorageException);
    EXPECT_EQ(logger->countContaining("Found registry key storage-registry-test-blob with unexpected type 3"), 1u);
}

TEST(StorageRegistry, WriteOnlyAnswersOnlyItsOwnWrites) {
    TestRegistryRoot root;
    const std::string status = std::string(kAgentRegistryKey) + "\\acme\\status";
    RegistryKey(status).setInt("approvalState", 2);
    StorageRegistry storage(status, true);
    EXPECT_THROW(storage.getString("approvalState"), StorageException);
    storage.load();
    EXPECT_THROW(storage.getInt("approvalState"), StorageException);
    storage.set("connectionState", "1");
    EXPECT_EQ(storage.getInt("connectionState"), 1);
    EXPECT_EQ(RegistryKey(status).getInt("connectionState"), 1);
}

}  // namespace
