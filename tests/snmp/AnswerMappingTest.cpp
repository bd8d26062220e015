// The answer mapping on PDUs built in memory: every syntax, the exception
// values, error statuses, reports and answers a device should not send.

#include <gtest/gtest.h>

#include <Poco/Exception.h>

#include <functional>

#include "actor/ActorTestSupport.h"
#include "agentlib/snmp/NetSnmpInternal.h"

namespace {

class AnswerMapping : public ActorTest {
protected:
    void SetUp() override {
        ActorTest::SetUp();
        initNetSnmpLibrary();
    }

    struct Pdu {
        netsnmp_pdu* pdu;
        // As parsed from the wire: no error status unless a case sets one.
        explicit Pdu(int command) : pdu(snmp_pdu_create(command)) { pdu->errstat = pdu->errindex = 0; }
        ~Pdu() { snmp_free_pdu(pdu); }
        void add(std::vector<oid> name, u_char type, const void* value, size_t length) {
            snmp_pdu_add_variable(pdu, name.data(), name.size(), type, value, length);
        }
    };

    SnmpMsg map(Pdu& pdu, AnswerShape shape = {false, 100}) {
        SnmpMsg reply;
        mapAnswerPdu(pdu.pdu, shape, "udp:127.0.0.1:161", reply);
        return reply;
    }
};

const std::vector<oid> kName = {1, 3, 6, 1, 2, 1, 1, 3, 0};

}  // namespace

TEST_F(AnswerMapping, ValueTable) {
    struct Case {
        const char* what;
        std::function<void(Pdu&)> add;
        std::function<void(const SnmpVarBind&)> check;
    };
    long integer = -5;
    long counter = 4294967295L;
    long ticks = 100;
    counter64 big{0x80000000u, 1};
    oid value[] = {1, 3, 6, 1};
    const unsigned char ip4[] = {10, 1, 2, 3};
    const std::string octets("\x00\x01\xff", 3);
    const Case cases[] = {
        {"integer", [&](Pdu& p) { p.add(kName, ASN_INTEGER, &integer, sizeof(integer)); },
         [](const SnmpVarBind& b) { EXPECT_EQ(b.i(), -5); }},
        {"counter32", [&](Pdu& p) { p.add(kName, ASN_COUNTER, &counter, sizeof(counter)); },
         [](const SnmpVarBind& b) { EXPECT_EQ(b.l(), 4294967295LL); }},
        {"gauge32", [&](Pdu& p) { p.add(kName, ASN_GAUGE, &counter, sizeof(counter)); },
         [](const SnmpVarBind& b) { EXPECT_EQ(b.l(), 4294967295LL); }},
        {"timeticks", [&](Pdu& p) { p.add(kName, ASN_TIMETICKS, &ticks, sizeof(ticks)); },
         [](const SnmpVarBind& b) { EXPECT_EQ(b.l(), 1000000); }},
        {"counter64 high bit", [&](Pdu& p) { p.add(kName, ASN_COUNTER64, &big, sizeof(big)); },
         [](const SnmpVarBind& b) { EXPECT_EQ(static_cast<uint64_t>(b.l()), 0x8000000000000001ULL); }},
        {"octet string", [&](Pdu& p) { p.add(kName, ASN_OCTET_STR, octets.data(), octets.size()); },
         [&](const SnmpVarBind& b) { EXPECT_EQ(b.snmp_str(), octets); }},
        {"opaque", [&](Pdu& p) { p.add(kName, ASN_OPAQUE, octets.data(), octets.size()); },
         [&](const SnmpVarBind& b) { EXPECT_EQ(b.snmp_str(), octets); }},
        {"null", [&](Pdu& p) { p.add(kName, ASN_NULL, nullptr, 0); },
         [](const SnmpVarBind& b) { EXPECT_EQ(b.value_case(), SnmpVarBind::VALUE_NOT_SET); }},
        {"oid", [&](Pdu& p) { p.add(kName, ASN_OBJECT_ID, value, sizeof(value)); },
         [](const SnmpVarBind& b) { EXPECT_EQ(b.oid().path_size(), 4); EXPECT_EQ(b.oid().path(3), 1); }},
        {"ip address", [&](Pdu& p) { p.add(kName, ASN_IPADDRESS, ip4, sizeof(ip4)); },
         [](const SnmpVarBind& b) { EXPECT_EQ(b.address().addr(), std::string("\x0a\x01\x02\x03", 4)); }},
    };
    for (const Case& c : cases) {
        Pdu pdu(SNMP_MSG_RESPONSE);
        c.add(pdu);
        SnmpMsg reply = map(pdu);
        ASSERT_TRUE(reply.has_result()) << c.what;
        ASSERT_EQ(reply.result().oids_size(), 1) << c.what;
        EXPECT_EQ(reply.result().oids(0).path_size(), static_cast<int>(kName.size())) << c.what;
        c.check(reply.result().oids(0));
    }
}

TEST_F(AnswerMapping, ExceptionsErrorsAndReports) {
    {
        Pdu pdu(SNMP_MSG_RESPONSE);
        pdu.add(kName, SNMP_ENDOFMIBVIEW, nullptr, 0);
        pdu.add(kName, SNMP_NOSUCHOBJECT, nullptr, 0);
        SnmpMsg reply = map(pdu);
        EXPECT_TRUE(reply.has_no_result()) << reply.ShortDebugString();
    }
    {
        // v1 noSuchName echoes the bindings: a path-only result.
        Pdu pdu(SNMP_MSG_RESPONSE);
        pdu.pdu->errstat = SNMP_ERR_NOSUCHNAME;
        pdu.add(kName, ASN_NULL, nullptr, 0);
        SnmpMsg reply = map(pdu);
        ASSERT_TRUE(reply.has_result());
        EXPECT_EQ(reply.result().oids(0).value_case(), SnmpVarBind::VALUE_NOT_SET);
    }
    {
        Pdu pdu(SNMP_MSG_RESPONSE);
        pdu.pdu->errstat = SNMP_ERR_GENERR;
        SnmpMsg reply = map(pdu);
        ASSERT_TRUE(reply.has_failure());
        EXPECT_EQ(reply.failure().value(), snmp_errstring(SNMP_ERR_GENERR));
        EXPECT_EQ(reply.failure().packets().sent(), 1);
        EXPECT_EQ(reply.failure().packets().received(), 1);
    }
    {
        // A refused SET echoes its bindings; it is still a failure.
        Pdu pdu(SNMP_MSG_RESPONSE);
        pdu.pdu->errstat = SNMP_ERR_NOTWRITABLE;
        long value = 1;
        pdu.add(kName, ASN_INTEGER, &value, sizeof(value));
        SnmpMsg reply = map(pdu, {true, 1});
        ASSERT_TRUE(reply.has_failure());
        EXPECT_EQ(reply.failure().value(), snmp_errstring(SNMP_ERR_NOTWRITABLE));
    }
    {
        Pdu pdu(SNMP_MSG_REPORT);
        SnmpMsg reply = map(pdu);
        ASSERT_TRUE(reply.has_failure());
        EXPECT_EQ(reply.failure().value(), "empty report");
        EXPECT_EQ(m_logger->countContaining("received empty report from udp:127.0.0.1:161"), 1u);
    }
    {
        Pdu pdu(SNMP_MSG_REPORT);
        long count = 3;
        pdu.add({1, 3, 6, 1, 6, 3, 15, 1, 1, 3, 0}, ASN_COUNTER, &count, sizeof(count));
        SnmpMsg reply = map(pdu);
        ASSERT_TRUE(reply.has_failure());
        EXPECT_EQ(reply.failure().value(), snmp_api_errstring(SNMPERR_UNKNOWN_USER_NAME));
    }
    {
        Pdu pdu(SNMP_MSG_GET);
        SnmpMsg reply = map(pdu);
        ASSERT_TRUE(reply.has_failure());
        EXPECT_EQ(reply.failure().value(), "received unknown pdu type 160");
    }
}

TEST_F(AnswerMapping, BadAnswersAreLoggedAndRefused) {
    {
        // An unknown syntax is dropped with a line; the rest still goes out.
        Pdu pdu(SNMP_MSG_RESPONSE);
        long value = 7;
        pdu.add(kName, 69, &value, sizeof(value));
        pdu.add(kName, ASN_INTEGER, &value, sizeof(value));
        SnmpMsg reply = map(pdu);
        ASSERT_TRUE(reply.has_result());
        EXPECT_EQ(reply.result().oids_size(), 1);
        EXPECT_EQ(m_logger->countContaining("Unknown snmp type 69"), 1u);
    }
    {
        // Far more bindings than were asked for.
        Pdu pdu(SNMP_MSG_RESPONSE);
        long value = 7;
        for (int i = 0; i < 50; ++i) pdu.add(kName, ASN_INTEGER, &value, sizeof(value));
        SnmpMsg reply = map(pdu, {false, 2});
        ASSERT_TRUE(reply.has_failure());
        EXPECT_EQ(reply.failure().value(), "unexpected varbind count 50");
        EXPECT_EQ(m_logger->countContaining("holds 50 bindings, at most 2"), 1u);
    }
    {
        // An address of an impossible length is not an address.
        Pdu pdu(SNMP_MSG_RESPONSE);
        const unsigned char six[] = {1, 2, 3, 4, 5, 6};
        pdu.add(kName, ASN_IPADDRESS, six, sizeof(six));
        SnmpMsg reply = map(pdu);
        EXPECT_TRUE(reply.has_no_result());
    }
}

TEST_F(AnswerMapping, ParsedBytesOfBrokenPdusAreRefused) {
    // Truncated and oversized encodings never reach the mapping: the parser refuses them.
    const std::vector<std::string> inputs = {
        std::string("\xa2\x10\x02\x01\x01", 5),
        std::string("\xa2\x84\xff\xff\xff\xff", 6),
        std::string(),
    };
    for (const std::string& bytes : inputs) {
        netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_RESPONSE);
        std::string copy = bytes;
        size_t length = copy.size();
        int status = snmp_pdu_parse(pdu, reinterpret_cast<u_char*>(copy.data()), &length);
        EXPECT_NE(status, 0);
        snmp_free_pdu(pdu);
    }
}

// The device text names the session a request goes to and the device in log
// lines: the same text for the same address, whichever way it is made.
TEST(DeviceText, NamesTheTargetsAddressAndPort) {
    struct Case {
        std::string bytes;
        int port;  // 0: none given
        std::string device;
    };
    const std::string v6Loopback = std::string(15, '\0') + '\x01';
    const std::vector<Case> cases = {
        {std::string("\x7f\x00\x00\x01", 4), 161, "udp:127.0.0.1:161"},
        {std::string("\x7f\x00\x00\x01", 4), 0, "udp:127.0.0.1:161"},
        // Bytes above 127 are not negative numbers.
        {std::string("\xc8\xff\x80\x00", 4), 1161, "udp:200.255.128.0:1161"},
        {std::string("\x00\x00\x00\x00", 4), 65535, "udp:0.0.0.0:65535"},
        // Only the port's 16 bits count.
        {std::string("\x0a\x00\x00\x02", 4), 65536 + 162, "udp:10.0.0.2:162"},
        {v6Loopback, 161, "udp6:[::1]:161"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        SnmpTarget target;
        target.mutable_host()->set_addr(c.bytes);
        if (c.port != 0) target.mutable_host()->set_port(c.port);
        EXPECT_EQ(deviceOf(target), c.device);
    }
    for (size_t length : {size_t{0}, size_t{3}, size_t{5}}) {
        SCOPED_TRACE(length);
        SnmpTarget target;
        target.mutable_host()->set_addr(std::string(length, '\x01'));
        EXPECT_THROW(deviceOf(target), Poco::InvalidArgumentException);
    }
}
