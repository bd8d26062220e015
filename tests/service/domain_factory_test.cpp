#include "platform/TestRegistryRoot.h"

#include "agentlib/core/StorageException.h"
#include "agentlib/net/PlatformPorts.h"
#include "platform/RegistryKey.h"
#include "service/AgentRegistry.h"
#include "service/WinDomainFactory.h"

#include <gtest/gtest.h>

namespace {

TEST(WinDomainFactory, StoragesPerDomainAreMadeOnceAndKeptApart) {
    TestRegistryRoot root;
    RegistryKey(std::string(kAgentRegistryKey) + "\\acme\\agentid").setString("agent-id", "A-1");
    WinDomainFactory factory(kAgentRegistryKey);

    Storage* status = factory.statusStorage("acme");
    EXPECT_EQ(factory.statusStorage("acme"), status);
    EXPECT_NE(factory.agentStorage("acme"), status);
    EXPECT_EQ(factory.agentStorage("acme")->getString("agent-id"), "A-1");

    status->set("connectionState", "1");
    EXPECT_EQ(RegistryKey(std::string(kAgentRegistryKey) + "\\acme\\status").getInt("connectionState"), 1);
    try {
        status->getString("approvalState");
        FAIL();
    } catch (const StorageException& e) {
        EXPECT_STREQ(e.what(), "StorageException: No value for approvalState");
    }

    factory.agentStorage("acme_1")->set("agent-id", "B-2");
    EXPECT_EQ(RegistryKey(std::string(kAgentRegistryKey) + "\\acme_1\\agentid").getString("agent-id"), "B-2");
}

TEST(WinDomainFactory, AnAgentIdKeptByAnEarlierBuildIsCarriedOverOnce) {
    TestRegistryRoot root;
    const std::string base = std::string(kAgentRegistryKey) + "\\acme";
    RegistryKey(base + "\\agent").setString("agent-id", "OLD-1");
    RegistryKey(base + "\\agent").setString("agent-secret", "s");
    {
        WinDomainFactory factory(kAgentRegistryKey);
        EXPECT_EQ(factory.agentStorage("acme")->getString("agent-id"), "OLD-1");
        factory.agentStorage("acme")->set("agent-id", "NEW-2");
    }
    EXPECT_EQ(RegistryKey(base + "\\agentid").getString("agent-secret"), "s");
    // Once the new key holds values, the earlier one no longer counts.
    WinDomainFactory again(kAgentRegistryKey);
    EXPECT_EQ(again.agentStorage("acme")->getString("agent-id"), "NEW-2");
}

TEST(WinDomainFactory, DomainsThatAreNotOneLabelAreRefused) {
    TestRegistryRoot root;
    WinDomainFactory factory(kAgentRegistryKey);
    for (const std::string& domain : std::vector<std::string>{"", "..", "../x", "a/b", "a\\b", "acme.example", "-acme", "a b",
                                     std::string(64, 'a')}) {
        EXPECT_THROW(factory.agentStorage(domain), StorageException) << domain;
        EXPECT_THROW(factory.statusStorage(domain), StorageException) << domain;
    }
    EXPECT_TRUE(registryStore()->subKeys(kAgentRegistryKey).empty());
    EXPECT_NO_THROW(factory.agentStorage("Acme-2_x"));
}

TEST(PlatformPorts, PrivilegedPortsAreRemapped) {
    EXPECT_EQ(platformTcpPort(10021), 21);
    EXPECT_EQ(platformTcpPort(10069), 10069);
    EXPECT_EQ(platformUdpPort(10069), 69);
    EXPECT_EQ(platformUdpPort(21), 21);
    EXPECT_EQ(platformUdpPort(10021), 10021);
    EXPECT_EQ(platformTcpPort(21), 21);
}

}  // namespace
