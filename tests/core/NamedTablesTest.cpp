#include <gtest/gtest.h>

#include "agentlib/core/IcmpNames.h"
#include "agentlib/runtime_services/NamedTimers.h"

namespace {

TEST(IcmpNamesTest, TablesHaveTheirEntries) {
    EXPECT_EQ(icmpTypeNames().size(), 30u);
    EXPECT_EQ(icmpTypeNames().at(0), "Echo Reply");
    EXPECT_EQ(icmpTypeNames().at(43), "Extended Echo Reply");
    for (int missing : {1, 2, 19, 29, 41}) EXPECT_EQ(icmpTypeNames().count(missing), 0u) << missing;
    EXPECT_EQ(icmpUnreachableCodeNames().size(), 16u);
    EXPECT_EQ(icmpUnreachableCodeNames().at(4), "Fragmentation Needed and Don't Fragment was Set");
    EXPECT_EQ(icmpRedirectCodeNames().size(), 4u);
    EXPECT_EQ(icmpRouterAdvertisementCodeNames().at(16), "Does not route common traffic");
    EXPECT_EQ(icmpTimeExceededCodeNames().size(), 2u);
    EXPECT_EQ(icmpParameterProblemCodeNames().at(2), "Bad Length");
    EXPECT_EQ(icmpPhoturisCodeNames().size(), 6u);
    EXPECT_EQ(icmpExtendedEchoReplyCodeNames().at(4), "Multiple Interfaces Satisfy Query");
}

TEST(NamedTimersTest, EachTickIsOneInstanceWithItsName) {
    const std::vector<std::pair<const NamedTick*, std::string>> ticks = {
        {&NamedTimers::systemMetrics, "SystemMetrics"},
        {&NamedTimers::validateHeap, "ValidateHeap"},
        {&NamedTimers::refreshScanTokens, "RefreshScanTokens"},
        {&NamedTimers::doWait, "DoWait"},
        {&NamedTimers::doRefresh, "DoRefresh"},
        {&NamedTimers::refill, "Refill"},
        {&NamedTimers::udpServiceCheckPorts, "UdpServiceCheckPorts"},
        {&NamedTimers::doTimeoutLogging, "DoTimeoutLogging"},
        {&NamedTimers::createNextSession, "CreateNextSession"},
        {&NamedTimers::udpManagerCheckPorts, "UdpManagerCheckPorts"},
        {&NamedTimers::dumpListenerState, "DumpListenerState"},
    };
    for (const auto& [tick, name] : ticks) {
        EXPECT_EQ((*tick)(), (*tick)()) << name;
        EXPECT_EQ((*tick)()->v1().internal().singleton(), name);
        EXPECT_EQ((*tick)()->id, Message::kInternalId);
    }
}

}  // namespace
