// Routed v2 SNMP requests into v1 messages and v1 answers back: the
// refusals with their exact texts, the enum maps, target hosts and settings.

#include <gtest/gtest.h>

#include "agentlib/snmp/SnmpV2Conversion.h"

using namespace SnmpV2Conversion;
namespace v1ctl = agentctrl::type::v1;

namespace {

agent::v2::SnmpRequest basicRequest() {
    agent::v2::SnmpRequest request;
    request.mutable_oids()->add_path(1);
    request.mutable_oids()->add_path(3);
    request.set_typ(v1ctl::GET);
    request.mutable_target()->set_host("127.0.0.1:1161");
    request.mutable_target()->mutable_method()->mutable_community()->set_version(v1ctl::SNMP_VERSION_2C);
    request.mutable_target()->mutable_method()->mutable_community()->set_community_string("public");
    return request;
}

std::string refusal(const std::function<void()>& convert) {
    try {
        convert();
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "";
}

struct RefusalCase {
    const char* name;
    std::function<void(agent::v2::SnmpRequest&)> spoil;
    const char* text;
};

class BasicRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(BasicRefusalTest, IsRefusedWithItsText) {
    agent::v2::SnmpRequest request = basicRequest();
    GetParam().spoil(request);
    EXPECT_EQ(refusal([&] { toV1Request(request, parseTargetHost); }), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BasicRefusalTest,
    ::testing::Values(
        RefusalCase{"NoOids", [](auto& r) { r.clear_oids(); }, "Invalid request; no OIDs specified."},
        RefusalCase{"EmptyOid", [](auto& r) { r.mutable_oids()->clear_path(); }, "Invalid request; no OIDs specified."},
        RefusalCase{"NoTarget", [](auto& r) { r.clear_target(); }, "Invalid request; no target specified."},
        RefusalCase{"NoMethod", [](auto& r) { r.mutable_target()->clear_method(); },
                    "Invalid request; no security method specified."},
        RefusalCase{"NoType", [](auto& r) { r.set_typ(v1ctl::UNKNOWN); }, "Invalid request; no type specified."},
        RefusalCase{"NoVersion",
                    [](auto& r) {
                        r.mutable_target()->mutable_method()->mutable_community()->set_version(
                            v1ctl::SNMP_VERSION_UNSPECIFIED);
                    },
                    "Invalid SNMP version specified"},
        RefusalCase{"BadAuth",
                    [](auto& r) {
                        auto* user = r.mutable_target()->mutable_method()->mutable_user();
                        user->set_security_name("u");
                        user->set_auth_protocol(static_cast<v1ctl::SnmpAuthProtocol>(42));
                    },
                    "Invalid SNMP auth protocol specified"},
        RefusalCase{"BadPrivacy",
                    [](auto& r) {
                        auto* user = r.mutable_target()->mutable_method()->mutable_user();
                        user->set_privacy_protocol(static_cast<v1ctl::SnmpPrivacyProtocol>(42));
                    },
                    "Invalid SNMP privacy protocol specified"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(V2ConversionTest, BasicBulkRequestTakesItsSettings) {
    agent::v2::SnmpRequest request = basicRequest();
    request.set_typ(v1ctl::GET_BULK);
    SnmpRequest plain = toV1Request(request, parseTargetHost);
    EXPECT_EQ(plain.typ(), SnmpRequest::GET_BULK);
    EXPECT_FALSE(plain.has_maxrepetitions());
    ASSERT_EQ(plain.oids_size(), 1);
    EXPECT_FALSE(plain.oids(0).has_i());
    EXPECT_EQ(plain.target().community().version(), SnmpTarget::SNMP_VER_2C);
    EXPECT_EQ(plain.target().community().community_string(), "public");
    EXPECT_EQ(plain.target().host().port(), 1161);
    EXPECT_FALSE(plain.has_indexing());

    request.mutable_settings()->mutable_max_repetitions()->set_value(25);
    request.mutable_settings()->mutable_num_retries()->set_value(0);
    request.mutable_settings()->mutable_request_timeout()->set_seconds(2);
    SnmpRequest shaped = toV1Request(request, parseTargetHost);
    EXPECT_EQ(shaped.maxrepetitions(), 25);
    EXPECT_EQ(shaped.num_retries(), 0);
    EXPECT_EQ(shaped.request_timeout().seconds(), 2);
}

TEST(V2ConversionTest, TargetHosts) {
    struct Case {
        const char* text;
        std::string bytes;
        int port;
    };
    const Case cases[] = {
        {"192.0.2.7", std::string("\xc0\x00\x02\x07", 4), 161},
        {"192.0.2.7:1161", std::string("\xc0\x00\x02\x07", 4), 1161},
        {"[2001:db8::1]:1161", std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16), 1161},
        {"2001:db8::1", std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16), 161},
    };
    for (const Case& c : cases) {
        InetAddr host = parseTargetHost(c.text);
        EXPECT_EQ(host.addr(), c.bytes) << c.text;
        EXPECT_EQ(host.port(), c.port) << c.text;
    }
}

TEST(V2ConversionTest, UserSecurityMapsEachProtocolOnItsOwn) {
    agent::v2::SnmpSecurityMethod method;
    auto* user = method.mutable_user();
    user->set_security_name("ops");
    user->set_auth_protocol(v1ctl::SNMP_AUTH_SHA);
    user->set_auth_passphrase("authpass123");
    user->set_privacy_passphrase("ignored");
    SnmpTarget target;
    toV1Target(method, target);
    EXPECT_EQ(target.user().auth_protocol(), SnmpTarget::SNMP_AUTH_SHA);
    EXPECT_EQ(target.user().auth_passphrase(), "authpass123");
    EXPECT_FALSE(target.user().has_privacy_protocol());
    EXPECT_FALSE(target.user().has_privacy_passphrase());

    user->set_auth_protocol(v1ctl::SNMP_AUTH_SHA256);
    user->set_privacy_protocol(v1ctl::SNMP_PRIVACY_AES256_3DESKEYEXT);
    SnmpTarget both;
    toV1Target(method, both);
    EXPECT_EQ(both.user().auth_protocol(), SnmpTarget::SNMP_AUTH_SHA256);
    EXPECT_EQ(both.user().privacy_protocol(), SnmpTarget::SNMP_PRIVACY_AES256_3DESKEYEXT);
    EXPECT_EQ(toV1Version(v1ctl::SNMP_VERSION_3_3DES), SnmpTarget::SNMP_VER_3);
    EXPECT_EQ(toV1PrivacyProtocol(v1ctl::SNMP_PRIVACY_DES), SnmpTarget::SNMP_PRIVACY_DES);
    EXPECT_EQ(toV1AuthProtocol(v1ctl::SNMP_AUTH_MD5), SnmpTarget::SNMP_AUTH_MD5);
}

TEST(V2ConversionTest, WalkSettingsAndRate) {
    agent::v2::SnmpWalkRowsRequest walk;
    walk.add_oids()->add_path(1);
    walk.mutable_target()->set_host("127.0.0.1");
    walk.mutable_target()->mutable_method()->mutable_community()->set_version(v1ctl::SNMP_VERSION_1);

    // Without settings: nothing set, a rate message with the address only.
    EXPECT_EQ(toV1Settings(walk).ByteSizeLong(), 0u);
    SnmpSetRate bare = toV1SetRate(walk, parseTargetHost);
    EXPECT_TRUE(bare.has_address());
    EXPECT_FALSE(bare.has_rate());
    SnmpWalkRows plain = toV1WalkRows(walk, parseTargetHost);
    EXPECT_TRUE(plain.expectdata());
    EXPECT_FALSE(plain.has_single_column_mode());

    auto* settings = walk.mutable_settings();
    settings->mutable_max_repetitions()->set_value(20);
    settings->mutable_rate_limit()->set_value(50);
    settings->set_single_column_mode(true);
    settings->set_ignore_lex_ordering(true);
    SnmpSettings v1Settings = toV1Settings(walk);
    EXPECT_EQ(v1Settings.maxrepetitions(), 20);
    EXPECT_TRUE(v1Settings.useratelimiting());
    EXPECT_TRUE(v1Settings.ignorelexordering());
    EXPECT_EQ(toV1SetRate(walk, parseTargetHost).rate(), 50);
    SnmpWalkRows shaped = toV1WalkRows(walk, parseTargetHost);
    EXPECT_EQ(shaped.max_repetitions(), 20);
    EXPECT_TRUE(shaped.single_column_mode());
    EXPECT_TRUE(shaped.ignore_lex_ordering());

    walk.mutable_target()->set_host("");
    EXPECT_EQ(refusal([&] { toV1SetRate(walk, parseTargetHost); }), "Invalid request; no target specified.");
    walk.clear_oids();
    walk.mutable_target()->set_host("127.0.0.1");
    EXPECT_EQ(refusal([&] { toV1WalkRows(walk, parseTargetHost); }), "Invalid request; no OIDs specified.");
}

TEST(V2ConversionTest, AnswersInV2) {
    SnmpFailure failure;
    failure.set_value("Timed out.");
    failure.mutable_packets()->set_sent(3);
    failure.mutable_packets()->set_received(2);
    failure.set_log(false);
    failure.set_typ(SnmpFailure::TIMEOUT);
    agent::v2::SnmpFailure v2 = toV2Failure(failure);
    EXPECT_EQ(v2.typ(), agent::v2::SnmpFailure::TIMEOUT);
    EXPECT_EQ(v2.packets().sent().value(), 3);
    EXPECT_EQ(v2.packets().received().value(), 2);
    failure.clear_typ();
    EXPECT_EQ(toV2Failure(failure).typ(), agent::v2::SnmpFailure::OTHER);

    SnmpVarBindList list;
    list.add_oids()->set_i(-1);
    InetAddr* ip = list.add_oids()->mutable_address();
    ip->set_addr(std::string("\x0a\x01\x02\x03", 4));
    ip->set_port(99);
    list.add_oids()->mutable_oid()->add_path(1);
    list.add_oids()->set_snmp_str(std::string("\0\xff", 2));
    list.add_oids();
    v1ctl::SnmpVarBindList out = toV2VarBindList(list);
    ASSERT_EQ(out.oids_size(), 5);
    EXPECT_EQ(out.oids(0).i(), -1);
    EXPECT_EQ(out.oids(1).address(), std::string("\x0a\x01\x02\x03", 4));
    EXPECT_EQ(out.oids(2).oid().path(0), 1);
    EXPECT_EQ(out.oids(3).snmp_str(), std::string("\0\xff", 2));
    EXPECT_EQ(out.oids(4).value_case(), v1ctl::SnmpVarBind::VALUE_NOT_SET);
}

}  // namespace
