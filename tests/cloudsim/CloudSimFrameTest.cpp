// The test cloud's WebSocket side: pongs, echo, recording, frames pushed by
// the test, and both ways of closing.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/Net/WebSocket.h>

#include "agentlib/cloud/Authentication.h"
#include "agentlib/codec/Codec.h"
#include "cloudsim/WebSocketClient.h"
#include "cloudsim/lib/CloudSim.h"
#include "cloudsim/lib/FrameInspection.h"

using cloudsim::CloudSim;
using cloudsim::ConnectionRecord;
using cloudsim_test::Frame;
using cloudsim_test::receive;
using cloudsim_test::send;
using cloudsim_test::UpgradeOptions;
using cloudsim_test::upgrade;

namespace {

using cloudsim_test::kBinary;
using cloudsim_test::kClose;
using cloudsim_test::kPing;
using cloudsim_test::kPong;
using cloudsim_test::kText;

class CloudSimFrameTest : public ::testing::Test {
protected:
    CloudSimFrameTest() {
        sim.setSecret("s");
        UpgradeOptions options;
        options.token = Auth::signedToken("s");
        attempt = upgrade(sim, options);
    }

    Poco::Net::WebSocket& socket() { return *attempt.socket; }

    CloudSim sim;
    cloudsim_test::UpgradeAttempt attempt;
};

MessagePtr v1Message(int32_t id, const std::string& data) {
    auto message = newMessage(id);
    message->protocol.mutable_v1()->mutable_tcp_event()->set_received(data);
    return message;
}

} // namespace

TEST_F(CloudSimFrameTest, PingsAreAnsweredWithPongsEchoingThePayload) {
    ASSERT_TRUE(attempt.socket) << attempt.errorText;
    for (uint32_t counter : {0u, 1u, 0x01020304u}) {
        std::string payload(reinterpret_cast<const char*>(&counter), 4);
        send(socket(), payload, kPing);
        Frame pong = receive(socket());
        EXPECT_EQ(pong.flags, kPong);
        EXPECT_EQ(pong.payload, payload);
    }
    ConnectionRecord record = sim.connection(0);
    ASSERT_EQ(record.pings.size(), 3u);
    EXPECT_EQ(record.pings[0], std::string(4, '\0'));
    EXPECT_EQ(record.frames.size(), 3u);
    EXPECT_EQ(record.frames[0].flags, kPing);
    EXPECT_TRUE(record.dataFrames().empty());
}

TEST_F(CloudSimFrameTest, DataFramesAreEchoedAndRecorded) {
    ASSERT_TRUE(attempt.socket) << attempt.errorText;
    const std::string binary("\x00\x01\xff\x80", 4);
    send(socket(), binary, kBinary);
    Frame echoed = receive(socket());
    EXPECT_EQ(echoed.flags, kBinary);
    EXPECT_EQ(echoed.payload, binary);

    send(socket(), "text", kText);
    EXPECT_EQ(receive(socket()).payload, "text");

    std::string big(200000, 'b');
    send(socket(), big, kBinary);
    EXPECT_EQ(receive(socket()).payload, big);

    std::vector<cloudsim::RecordedFrame> frames = sim.connection(0).dataFrames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].payload, binary);
    EXPECT_EQ(frames[1].flags, kText);
    EXPECT_EQ(frames[2].payload.size(), big.size());
}

TEST_F(CloudSimFrameTest, EchoCanBeSwitchedOff) {
    ASSERT_TRUE(attempt.socket) << attempt.errorText;
    sim.setEcho(false); // applies to the next connection
    UpgradeOptions options;
    options.token = Auth::signedToken("s");
    auto quiet = upgrade(sim, options);
    ASSERT_TRUE(quiet.socket);
    send(*quiet.socket, "data", kBinary);
    send(*quiet.socket, "ping", kPing);
    Frame first = receive(*quiet.socket);
    EXPECT_EQ(first.flags, kPong); // the data frame drew no echo before it
}

TEST_F(CloudSimFrameTest, RecordedV1FramesDecodeThroughTheCodec) {
    ASSERT_TRUE(attempt.socket) << attempt.errorText;
    std::string frame;
    writeV1Frame(v1Message(0, "first"), std::vector<MessagePtr>{v1Message(7, "second")}, frame);
    send(socket(), frame, kBinary);
    receive(socket());

    std::vector<MessagePtr> records;
    ASSERT_TRUE(cloudsim::decodeV1Frame(sim.connection(0).dataFrames().at(0).payload, records));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->id, 0);
    EXPECT_EQ(records[1]->id, 7);
    EXPECT_EQ(records[1]->v1().tcp_event().received(), "second");

    std::vector<MessagePtr> none;
    EXPECT_FALSE(cloudsim::decodeV1Frame(std::string("\x00\x00\x00\x05zz", 6), none));
}

TEST_F(CloudSimFrameTest, FramesPushedByTheTestReachTheClient) {
    ASSERT_TRUE(attempt.socket) << attempt.errorText;
    ASSERT_TRUE(sim.sendFrame(0, "from the cloud"));
    Frame frame = receive(socket());
    EXPECT_EQ(frame.flags, kBinary);
    EXPECT_EQ(frame.payload, "from the cloud");
    EXPECT_FALSE(sim.sendFrame(5, "nobody"));
}

TEST_F(CloudSimFrameTest, ClientCloseIsRecordedAndAnswered) {
    ASSERT_TRUE(attempt.socket) << attempt.errorText;
    socket().shutdown(Poco::Net::WebSocket::WS_ENDPOINT_GOING_AWAY);
    Frame answer = receive(socket());
    EXPECT_EQ(answer.flags, kClose);
    ASSERT_TRUE(sim.waitFor([](const std::vector<ConnectionRecord>& records) { return records.at(0).closed; }));
    ConnectionRecord record = sim.connection(0);
    EXPECT_TRUE(record.closeFrameReceived);
    EXPECT_EQ(record.closeStatus, 1001);
    EXPECT_FALSE(sim.sendFrame(0, "too late"));
}

TEST_F(CloudSimFrameTest, CloudCloseSendsTheStatus) {
    ASSERT_TRUE(attempt.socket) << attempt.errorText;
    ASSERT_TRUE(sim.closeConnection(0, 4000));
    Frame close = receive(socket());
    EXPECT_EQ(close.flags, kClose);
    ASSERT_GE(close.payload.size(), 2u);
    EXPECT_EQ((static_cast<unsigned char>(close.payload[0]) << 8) | static_cast<unsigned char>(close.payload[1]), 4000);
    socket().shutdown();
    EXPECT_TRUE(sim.waitFor([](const std::vector<ConnectionRecord>& records) { return records.at(0).closed; }));
}

TEST_F(CloudSimFrameTest, StopClosesEveryWebSocketWithNormalClosure) {
    ASSERT_TRUE(attempt.socket) << attempt.errorText;
    sim.stop();
    Frame close = receive(socket());
    EXPECT_EQ(close.flags, kClose);
    ASSERT_GE(close.payload.size(), 2u);
    EXPECT_EQ((static_cast<unsigned char>(close.payload[0]) << 8) | static_cast<unsigned char>(close.payload[1]), 1000);
    EXPECT_TRUE(sim.connection(0).closed);
}

TEST_F(CloudSimFrameTest, ClientThatVanishesEndsTheConnection) {
    ASSERT_TRUE(attempt.socket) << attempt.errorText;
    attempt.socket->close();
    EXPECT_TRUE(sim.waitFor([](const std::vector<ConnectionRecord>& records) { return records.at(0).closed; }));
    EXPECT_FALSE(sim.connection(0).closeFrameReceived);
}
