#include <gtest/gtest.h>

#include "agent/v1/agent.pb.h"
#include "agentlib/runtime_services/MessageBuilders.h"

namespace {

TEST(MessageBuildersTest, NmapScanFailedCarriesSubnetAndInterface) {
    InetAddr subnet;
    subnet.set_addr(std::string("\x0a\x00\x00\x00", 4));
    subnet.set_mask(24);
    auto message = makeNmapScanFailed(17, subnet, "eth1");
    EXPECT_EQ(message->id, 17);
    ASSERT_TRUE(message->v1().nmap().has_scan_failed());
    EXPECT_EQ(message->v1().nmap().scan_failed().subnet().SerializeAsString(), subnet.SerializeAsString());
    EXPECT_EQ(message->v1().nmap().scan_failed().interface(), "eth1");
}

TEST(MessageBuildersTest, SnmpMsgHoldsOnlyItsId) {
    auto message = makeSnmpMsg(4, 99);
    EXPECT_EQ(message->id, 4);
    ASSERT_TRUE(message->v1().has_snmp());
    EXPECT_EQ(message->v1().snmp().id(), 99);
    EXPECT_EQ(message->v1().snmp().msg_case(), SnmpMsg::MSG_NOT_SET);
}

TEST(MessageBuildersTest, SnmpFailureAnswersTheRequestWithNothingCounted) {
    SnmpMsg request;
    request.set_id(321);
    request.mutable_request();
    auto message = makeSnmpFailure(8, request, "device unreachable");
    EXPECT_EQ(message->id, 8);
    const SnmpMsg& snmp = message->v1().snmp();
    EXPECT_EQ(snmp.id(), 321);
    ASSERT_EQ(snmp.msg_case(), SnmpMsg::kFailure);
    EXPECT_EQ(snmp.failure().value(), "device unreachable");
    EXPECT_EQ(snmp.failure().packets().sent(), 0);
    EXPECT_EQ(snmp.failure().packets().received(), 0);
    EXPECT_TRUE(snmp.failure().has_log());
    EXPECT_FALSE(snmp.failure().log());
    EXPECT_FALSE(snmp.failure().has_typ());
    // Complete enough to cross the wire.
    EXPECT_TRUE(message->v1().IsInitialized());
}

}  // namespace
