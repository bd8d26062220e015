#include "CapturingLogger.h"
#include "TempFolder.h"

#include "platform/FirewallRuleStore.h"
#include "service/FirewallRules.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

namespace {

class FirewallRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("KESTO_STATE_DIR", m_folder.c_str(), 1);
        setFirewallBackend(nullptr);
    }
    void TearDown() override {
        setFirewallBackend(nullptr);
        ::unsetenv("KESTO_STATE_DIR");
    }
    std::vector<FirewallRule> rules() { return FirewallRuleStore(m_folder + "/firewall").rules(); }

    TempFolder m_scratch{"kesto-state"};
    std::string m_folder = m_scratch.path().string();
};

// Fails the chosen operations; records the rest in memory.
class FailingBackend : public FirewallBackend {
public:
    int open() override { return openCode; }
    int add(const FirewallRule& rule) override {
        if (rule.name == failAdd) return 13;
        stored.push_back(rule);
        return 0;
    }
    int remove(const std::string& name) override {
        if (name == failRemove) return 5;
        std::erase_if(stored, [&](const FirewallRule& r) { return r.name == name; });
        return 0;
    }
    std::vector<FirewallRule> rules() override { return stored; }

    int openCode = 0;
    std::string failAdd;
    std::string failRemove;
    std::vector<FirewallRule> stored;
};

TEST_F(FirewallRulesTest, CreatingTwiceLeavesOneRulePerName) {
    createFirewallRules("/opt/kesto/KestoAgentService");
    createFirewallRules("/opt/kesto/new/KestoAgentService");
    const auto all = rules();
    ASSERT_EQ(all.size(), 3u);

    EXPECT_EQ(all[0].name, "Kesto TCP");
    EXPECT_EQ(all[0].description, "Inbound TCP ports for the Kesto Service");
    EXPECT_EQ(all[0].protocol, 6);
    EXPECT_EQ(all[0].localPorts, "21,50100-50120");
    EXPECT_EQ(all[0].applicationName, "/opt/kesto/new/KestoAgentService");
    EXPECT_EQ(all[1].name, "Kesto UDP");
    EXPECT_EQ(all[1].protocol, 17);
    EXPECT_EQ(all[1].localPorts, "69,514,1900,5353,2055,2056,4432,4739,6343,9995,9996");
    EXPECT_EQ(all[1].applicationName, "/opt/kesto/new/KestoAgentService");
    EXPECT_EQ(all[2].name, "Kesto ICMP");
    EXPECT_EQ(all[2].description, "Inbound ICMP types for the Kesto Service");
    EXPECT_EQ(all[2].protocol, 1);
    EXPECT_EQ(all[2].icmpTypesAndCodes, "3:3");
    EXPECT_EQ(all[2].applicationName, "");
    for (const auto& rule : all) {
        EXPECT_EQ(rule.direction, 1);
        EXPECT_EQ(rule.grouping, "Kesto");
        EXPECT_EQ(rule.profiles, 0x7FFFFFFF);
        EXPECT_EQ(rule.action, 1);
        EXPECT_TRUE(rule.enabled);
    }

    struct stat st {};
    ASSERT_EQ(::stat((m_folder + "/firewall/rules").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FirewallRulesTest, RemoveLeavesNoneAndOtherRulesStay) {
    FirewallRuleStore store(m_folder + "/firewall");
    FirewallRule other;
    createFirewallRule(other, 6, "Operator rule", "kept");
    ASSERT_EQ(store.add(other), 0);
    createFirewallRules("/opt/kesto/KestoAgentService");
    removeFirewallRules();
    const auto all = rules();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "Operator rule");
    removeFirewallRules();  // nothing left to remove is no failure
}

TEST_F(FirewallRulesTest, StoreKeepsDuplicatesUntilRemoved) {
    FirewallRuleStore store(m_folder + "/firewall");
    FirewallRule rule;
    createFirewallRule(rule, 17, "Kesto UDP", "x");
    rule.applicationName = "path\twith\ntabs\\";
    ASSERT_EQ(store.add(rule), 0);
    ASSERT_EQ(store.add(rule), 0);
    EXPECT_EQ(store.rules(), (std::vector<FirewallRule>{rule, rule}));
    ASSERT_EQ(store.remove("Kesto UDP"), 0);
    EXPECT_TRUE(store.rules().empty());
}

TEST_F(FirewallRulesTest, FailedRemoveIsPrintedAndTheRuleStillAdded) {
    auto backend = std::make_shared<FailingBackend>();
    backend->failRemove = "Kesto TCP";
    backend->failAdd = "Kesto UDP";
    setFirewallBackend(backend);
    ScopedCapturingLogger logger;
    testing::internal::CaptureStdout();
    createFirewallRules("/opt/kesto/KestoAgentService");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "INetFwRules::Remove failed: 0x00000005\n");
    ASSERT_EQ(backend->stored.size(), 2u);
    EXPECT_EQ(backend->stored[0].name, "Kesto TCP");
    EXPECT_EQ(backend->stored[1].name, "Kesto ICMP");
    EXPECT_EQ(logger->countContaining("Firewall Rule Add for UDP exception failed: 13"), 1u);
}

TEST_F(FirewallRulesTest, UnavailableBackend) {
    auto backend = std::make_shared<FailingBackend>();
    backend->openCode = 13;
    setFirewallBackend(backend);
    ScopedCapturingLogger logger;
    createFirewallRules("/x");
    EXPECT_EQ(logger->countContaining("get_Rules failed: 13"), 1u);
    testing::internal::CaptureStdout();
    removeFirewallRules();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "get_Rules failed: 0x0000000d\n");
    EXPECT_TRUE(backend->stored.empty());
}

}  // namespace
