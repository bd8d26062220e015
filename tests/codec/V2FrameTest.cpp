#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "CodecTestSupport.h"
#include "agentlib/codec/Codec.h"

using namespace codec_test;

namespace {

agent::v2::RoutedAgentMsg routedPing(const std::string& connId, const std::string& requestId, int64_t sequence) {
    agent::v2::RoutedAgentMsg routed;
    routed.mutable_routing()->set_conn_id(connId);
    routed.mutable_routing()->set_request_id(requestId);
    routed.mutable_agent()->mutable_control()->mutable_ping()->set_sequence(sequence);
    return routed;
}

std::string delimitedContent(const std::deque<agent::v2::RoutedAgentMsg>& queue) {
    std::string content;
    for (const auto& routed : queue) {
        content += delimited(routed.SerializeAsString());
    }
    return content;
}

class V2FrameTest : public CodecTest {};

} // namespace

TEST_F(V2FrameTest, EmptyQueueLeavesTheBufferUntouched) {
    std::string out = "previous";
    writeV2Frames({}, out);
    EXPECT_EQ(out, "previous");
}

TEST_F(V2FrameTest, FrameIsTheLibraryGzipOfDelimitedMessages) {
    std::deque<agent::v2::RoutedAgentMsg> queue{routedPing("c1", "r1", 1), routedPing("c2", "r2", 2)};
    std::string out;
    writeV2Frames(queue, out);
    EXPECT_EQ(out, libraryGzip(delimitedContent(queue)));
}

TEST_F(V2FrameTest, ThreeRoutedMessagesDecodeWithRoutingAndInternalId) {
    std::deque<agent::v2::RoutedAgentMsg> queue{routedPing("c1", "r1", 1), routedPing("c2", "r2", 2),
                                                routedPing("c3", "r3", 3)};
    std::string frame;
    writeV2Frames(queue, frame);
    std::vector<MessagePtr> out;
    EXPECT_TRUE(readV2Frames(frame, out));
    ASSERT_EQ(out.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i]->id, Message::kInternalId);
        ASSERT_TRUE(out[i]->ctx.has_routing());
        EXPECT_EQ(out[i]->ctx.routing().conn_id(), "c" + std::to_string(i + 1));
        EXPECT_EQ(out[i]->ctx.routing().request_id(), "r" + std::to_string(i + 1));
        ASSERT_TRUE(out[i]->protocol.has_v2());
        EXPECT_EQ(out[i]->protocol.v2().control().ping().sequence(), i + 1);
    }
}

TEST_F(V2FrameTest, AbsentFieldsDecodeAsEmptyRoutingAndPayload) {
    std::string frame = libraryGzip(delimited(""));
    std::vector<MessagePtr> out;
    EXPECT_TRUE(readV2Frames(frame, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0]->ctx.has_routing());
    EXPECT_TRUE(out[0]->protocol.has_v2());
}

TEST_F(V2FrameTest, MessageWithoutRoutingOrV2PayloadIsWrittenWithBothFieldsEmpty) {
    std::string frame;
    writeV2MessageFrame(std::make_shared<Message>(Message::kInternalId), frame);
    EXPECT_EQ(libraryGunzip(frame), std::string("\x04\x0A\x00\x12\x00", 5));
}

TEST_F(V2FrameTest, FillRoutedAgentMsgCopiesRoutingAndPayload) {
    auto message = std::make_shared<Message>(Message::kInternalId);
    message->ctx.mutable_routing()->set_conn_id("conn");
    message->ctx.mutable_routing()->set_request_id("req");
    message->protocol.mutable_v2()->mutable_control()->mutable_pong()->set_sequence(9);
    agent::v2::RoutedAgentMsg routed;
    fillRoutedAgentMsg(message, routed);
    EXPECT_EQ(routed.routing().conn_id(), "conn");
    EXPECT_EQ(routed.routing().request_id(), "req");
    EXPECT_EQ(routed.agent().control().pong().sequence(), 9);

    // A gate-session context gives an empty routing.
    fillRoutedAgentMsg(std::make_shared<Message>(3), routed);
    EXPECT_TRUE(routed.has_routing());
    EXPECT_EQ(routed.routing().conn_id(), "");
    EXPECT_TRUE(routed.has_agent());
    EXPECT_FALSE(routed.agent().has_control());
}

TEST_F(V2FrameTest, WriteV2FrameWritesOneMessage) {
    std::string out;
    writeV2Frame(routedPing("a", "b", 5), out);
    std::vector<MessagePtr> decoded;
    EXPECT_TRUE(readV2Frames(out, decoded));
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0]->ctx.routing().conn_id(), "a");
}

TEST_F(V2FrameTest, RequiredFieldOfAnEmbeddedV1TypeIsCheckedBeforeWriting) {
    agent::v2::RoutedAgentMsg routed;
    routed.mutable_agent()->mutable_http()->mutable_request()->add_multi_headers()->set_key("Accept");
    std::string out = "untouched";
    EXPECT_THROW(writeV2Frames({routed}, out), SerializationException);
    EXPECT_EQ(out, "untouched");
}

TEST_F(V2FrameTest, EmptyInputIsFalse) {
    std::vector<MessagePtr> out;
    EXPECT_FALSE(readV2Frames("", out));
}

TEST_F(V2FrameTest, NonGzipInputIsFalse) {
    std::vector<MessagePtr> out;
    EXPECT_FALSE(readV2Frames("this is not compressed", out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(logged("damaged"));
}

TEST_F(V2FrameTest, StreamWithoutItsTrailerIsFalseButDeliversWhatCameBefore) {
    std::deque<agent::v2::RoutedAgentMsg> queue{routedPing("c1", "r1", 1), routedPing("c2", "r2", 2)};
    std::string frame = libraryGzip(delimitedContent(queue));
    frame.resize(frame.size() - 8);
    std::vector<MessagePtr> out;
    EXPECT_FALSE(readV2Frames(frame, out));
    EXPECT_EQ(out.size(), 2u);
    EXPECT_TRUE(logged("cut short"));
}

TEST_F(V2FrameTest, StreamCutAtAMessageBoundaryIsFalse) {
    std::deque<agent::v2::RoutedAgentMsg> queue{routedPing("c1", "r1", 1)};
    std::string frame = libraryGzip(delimitedContent(queue));
    // Half the stream: the library's stream would report a clean end here.
    std::vector<MessagePtr> out;
    EXPECT_FALSE(readV2Frames(frame.substr(0, frame.size() / 2), out));
}

TEST_F(V2FrameTest, TrailingGarbageAfterTheStreamIsFalse) {
    std::string frame = libraryGzip(delimitedContent({routedPing("c1", "r1", 1)})) + "junk";
    std::vector<MessagePtr> out;
    EXPECT_FALSE(readV2Frames(frame, out));
    EXPECT_EQ(out.size(), 1u);
}

TEST_F(V2FrameTest, InvalidUtf8InConnIdEndsDecoding) {
    agent::v2::RoutedAgentMsg bad;
    // Field 1 (routing) holding field 2 (conn_id) with a lone continuation byte.
    std::string routing = std::string("\x12\x01\x80", 3);
    std::string badBytes = "\x0A" + varint(routing.size()) + routing;
    std::string content = delimited(routedPing("c1", "r1", 1).SerializeAsString()) + delimited(badBytes) +
                          delimited(routedPing("c3", "r3", 3).SerializeAsString());
    std::vector<MessagePtr> out;
    EXPECT_FALSE(readV2Frames(libraryGzip(content), out));
    EXPECT_EQ(out.size(), 1u);
    EXPECT_TRUE(logged("routed message 1"));
}

TEST_F(V2FrameTest, LengthPrefixLargerThanTheContentIsFalse) {
    std::vector<MessagePtr> out;
    EXPECT_FALSE(readV2Frames(libraryGzip(varint(1u << 30) + "abc"), out));
    EXPECT_TRUE(out.empty());
}

TEST_F(V2FrameTest, ZlibWrappedInputIsAccepted) {
    std::string content = delimitedContent({routedPing("z", "z", 1)});
    std::string zlibData;
    {
        google::protobuf::io::StringOutputStream raw(&zlibData);
        google::protobuf::io::GzipOutputStream::Options options;
        options.format = google::protobuf::io::GzipOutputStream::ZLIB;
        google::protobuf::io::GzipOutputStream zlib(&raw, options);
        void* buffer = nullptr;
        int size = 0;
        ASSERT_TRUE(zlib.Next(&buffer, &size));
        ASSERT_GE(size, static_cast<int>(content.size()));
        std::memcpy(buffer, content.data(), content.size());
        zlib.BackUp(size - static_cast<int>(content.size()));
        ASSERT_TRUE(zlib.Close());
    }
    std::vector<MessagePtr> out;
    EXPECT_TRUE(readV2Frames(zlibData, out));
    EXPECT_EQ(out.size(), 1u);
}

TEST_F(V2FrameTest, DecompressedSizeIsCappedBySetting) {
    setSetting("Codec.max-uncompressed-bytes", "500");
    agent::v2::RoutedAgentMsg big = routedPing(std::string(1000, 'c'), "r", 1);
    std::string frame;
    writeV2Frame(big, frame);
    std::vector<MessagePtr> out;
    EXPECT_FALSE(readV2Frames(frame, out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(logged("inflates to more than 500 bytes"));
}
