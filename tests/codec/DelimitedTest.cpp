#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "CodecTestSupport.h"
#include "agent/v1/agent.pb.h"
#include "agent/v1/health.pb.h"
#include "agentlib/codec/Codec.h"

using namespace codec_test;

namespace {

class DelimitedTest : public CodecTest {};

HealthMsg challengeResult(agent::auth::v1::AuthRFC6287Result::AuthRFC6287Status status) {
    HealthMsg message;
    message.mutable_auth()->mutable_rfc6287_challenge_result()->set_result(status);
    return message;
}

} // namespace

TEST_F(DelimitedTest, EmptyMessageIsTheSingleByteZero) {
    std::string out = "previous";
    serializeDelimited(HealthMsg(), out);
    EXPECT_EQ(out, std::string(1, '\0'));
    HealthMsg parsed;
    EXPECT_TRUE(parseSingleDelimited(out, parsed));
}

TEST_F(DelimitedTest, RoundTrip) {
    std::string out;
    serializeDelimited(challengeResult(agent::auth::v1::AuthRFC6287Result::SUCCESS), out);
    HealthMsg parsed;
    ASSERT_TRUE(parseSingleDelimited(out, parsed));
    EXPECT_EQ(parsed.auth().rfc6287_challenge_result().result(), agent::auth::v1::AuthRFC6287Result::SUCCESS);
}

TEST_F(DelimitedTest, UninitializedMessageThrows) {
    PingMsg ping; // typ is required
    std::string out = "untouched";
    EXPECT_THROW(serializeDelimited(ping, out), SerializationException);
    EXPECT_EQ(out, "untouched");
}

struct BadDelimited {
    const char* name;
    std::string bytes;
};

void PrintTo(const BadDelimited& bad, std::ostream* out) { *out << bad.name; }

class DelimitedErrorTest : public CodecTest, public ::testing::WithParamInterface<BadDelimited> {};

TEST_P(DelimitedErrorTest, IsFalse) {
    HealthMsg message;
    EXPECT_FALSE(parseSingleDelimited(GetParam().bytes, message));
}

namespace {
std::string twoMessages() {
    std::string one;
    serializeDelimited(challengeResult(agent::auth::v1::AuthRFC6287Result::SUCCESS), one);
    return one + one;
}
std::string oneMessagePlusStrayByte() {
    std::string one;
    serializeDelimited(challengeResult(agent::auth::v1::AuthRFC6287Result::SUCCESS), one);
    return one + "x";
}
} // namespace

INSTANTIATE_TEST_SUITE_P(
    Table, DelimitedErrorTest,
    ::testing::Values(BadDelimited{"Empty", ""}, BadDelimited{"TwoMessages", twoMessages()},
                      BadDelimited{"StrayByte", oneMessagePlusStrayByte()},
                      BadDelimited{"LengthBeyondInput", varint(10) + "abc"},
                      BadDelimited{"HugeLength", varint(0xFFFFFFFFu) + "abc"},
                      BadDelimited{"UnfinishedVarint", std::string("\x80\x80", 2)},
                      BadDelimited{"OverlongVarint", std::string(11, '\xFF')},
                      BadDelimited{"Garbage", delimited("\xFF\xFF\xFF")},
                      BadDelimited{"InvalidUtf8", delimited(std::string("\x12\x05\x0A\x03\x0A\x01\x80", 7))}),
    [](const ::testing::TestParamInfo<BadDelimited>& info) { return info.param.name; });

TEST_F(DelimitedTest, RequiredFieldsAreChecked) {
    PingMsg ping;
    EXPECT_FALSE(parseSingleDelimited(delimited(""), ping));
    EXPECT_TRUE(parseSingleDelimited(delimited(std::string("\x08\x02", 2)), ping));
    EXPECT_EQ(ping.typ(), PingMsg::PING);
}

TEST_F(DelimitedTest, FieldsMergeIntoTheGivenMessage) {
    PingMsg ping;
    ping.set_responded(true);
    EXPECT_TRUE(parseSingleDelimited(delimited(std::string("\x08\x03", 2)), ping));
    EXPECT_EQ(ping.typ(), PingMsg::PING_RESPONSE);
    EXPECT_TRUE(ping.responded());
}

TEST_F(DelimitedTest, LengthAboveTheCapIsRefused) {
    setSetting("Codec.max-uncompressed-bytes", "16");
    HealthMsg message;
    message.mutable_health_report()->mutable_tags()->set_agent_uuid(std::string(40, 'u'));
    std::string out;
    serializeDelimited(message, out);
    HealthMsg parsed;
    EXPECT_FALSE(parseSingleDelimited(out, parsed));
    EXPECT_TRUE(logged("more than 16 bytes"));
}

TEST_F(DelimitedTest, ParseV1ReadsABareAgentMsg) {
    AgentMsg gate;
    gate.mutable_gate()->set_new_agent_id("0f8fad5b-d9cb-469f-a165-70867728950e");
    std::istringstream stream(gate.SerializeAsString());
    Message message(12);
    message.ctx.mutable_routing()->set_conn_id("c");
    ASSERT_TRUE(Message::parseV1(message, stream));
    EXPECT_EQ(message.id, 0);
    ASSERT_TRUE(message.ctx.has_gate_session());
    EXPECT_EQ(message.ctx.gate_session().id(), 0);
    EXPECT_EQ(message.v1().gate().new_agent_id(), "0f8fad5b-d9cb-469f-a165-70867728950e");
}

TEST_F(DelimitedTest, ParseV1OfNothingIsAnEmptyAgentMsg) {
    std::istringstream stream("");
    Message message(3);
    message.protocol.mutable_v2();
    ASSERT_TRUE(Message::parseV1(message, stream));
    EXPECT_TRUE(message.protocol.has_v1());
    EXPECT_EQ(message.v1().msg_case(), AgentMsg::MSG_NOT_SET);
}

TEST_F(DelimitedTest, ParseV1RefusesBadInput) {
    for (const std::string& bytes : {std::string("\x7A\x00", 2), std::string("\x0A\x02\x58\x04\xFF", 5),
                                     std::string("\xFF\xFF\xFF", 3)}) {
        std::istringstream stream(bytes);
        Message message(0);
        EXPECT_FALSE(Message::parseV1(message, stream));
    }
}

TEST_F(DelimitedTest, ParseV1IsCapped) {
    setSetting("Codec.max-uncompressed-bytes", "100");
    AgentMsg big;
    big.mutable_gate()->set_new_agent_id(std::string(200, 'a'));
    std::istringstream stream(big.SerializeAsString());
    Message message(0);
    EXPECT_FALSE(Message::parseV1(message, stream));
}
