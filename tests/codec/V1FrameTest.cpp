#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CodecTestSupport.h"
#include "agentlib/codec/Codec.h"
#include "agentlib/schemas/Gzip.h"

using namespace codec_test;

namespace {

std::shared_ptr<Message> gateMessage(int32_t id, int32_t sessionClosed) {
    auto message = std::make_shared<Message>(id);
    message->protocol.mutable_v1()->mutable_gate()->set_session_closed(sessionClosed);
    return message;
}

std::string serialized(const google::protobuf::MessageLite& message) {
    std::string bytes;
    EXPECT_TRUE(message.SerializePartialToString(&bytes));
    return bytes;
}

// A ~200-byte record payload, as the cloud link carries them.
std::shared_ptr<Message> typicalMessage(int32_t id, int index) {
    auto message = std::make_shared<Message>(id);
    auto* response = message->protocol.mutable_v1()->mutable_http_message()->mutable_response();
    response->set_status(200);
    response->set_protocol(HTTP_1_1);
    auto* header = response->add_headers();
    header->set_key("Content-Type");
    header->set_value("application/json");
    response->mutable_entity()->mutable_content_type()->set_main_type("application");
    response->mutable_entity()->mutable_content_type()->set_sub_type("json");
    response->mutable_entity()->set_data("{\"index\":" + std::to_string(index) +
                                         ",\"device\":\"switch-core-01\",\"uptime\":123456789,"
                                         "\"interfaces\":[\"eth0\",\"eth1\",\"eth2\"],\"ok\":true}");
    return message;
}

class V1FrameTest : public CodecTest {};

} // namespace

TEST_F(V1FrameTest, EmptyRecordForGateChannelInflatesToEightZeroBytes) {
    std::string frame;
    writeV1Frame(std::make_shared<Message>(0), std::vector<MessagePtr>{}, frame);
    ASSERT_GT(frame.size(), 4u);
    EXPECT_EQ(frame.substr(0, 4), bigEndian32(static_cast<uint32_t>(frame.size() - 4)));
    EXPECT_EQ(libraryGunzip(frame.substr(4)), std::string(8, '\0'));
}

TEST_F(V1FrameTest, NegativeSessionIdIsWrittenInTwosComplementAndReadBack) {
    std::string frame;
    writeV1Frame(gateMessage(-3, 7), std::vector<MessagePtr>{}, frame);
    std::string content = libraryGunzip(frame.substr(4));
    ASSERT_GE(content.size(), 8u);
    EXPECT_EQ(content.substr(0, 4), std::string("\xFF\xFF\xFF\xFD", 4));

    std::vector<MessagePtr> out;
    EXPECT_EQ(readV1Frame(out, frame.data(), frame.size()), static_cast<int64_t>(frame.size()));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->id, -3);
    ASSERT_TRUE(out[0]->ctx.has_gate_session());
    EXPECT_EQ(out[0]->ctx.gate_session().id(), -3);
    EXPECT_EQ(out[0]->v1().gate().session_closed(), 7);
}

TEST_F(V1FrameTest, RecordsKeepTheirOrderAndIds) {
    std::string frame;
    writeV1Frame(gateMessage(0, 1), std::vector<MessagePtr>{gateMessage(5, 2), gateMessage(-1001, 3)}, frame);
    std::vector<MessagePtr> out;
    ASSERT_EQ(readV1Frame(out, frame.data(), frame.size()), static_cast<int64_t>(frame.size()));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]->id, 0);
    EXPECT_EQ(out[1]->id, 5);
    EXPECT_EQ(out[2]->id, -1001);
    EXPECT_EQ(out[2]->v1().gate().session_closed(), 3);
}

TEST_F(V1FrameTest, TwoFramesBackToBackDecodeInTwoCalls) {
    std::string first;
    std::string second;
    writeV1Frame(gateMessage(1, 11), std::vector<MessagePtr>{}, first);
    writeV1Frame(gateMessage(2, 22), std::vector<MessagePtr>{gateMessage(3, 33)}, second);
    std::string both = first + second;

    std::vector<MessagePtr> out;
    int64_t taken = readV1Frame(out, both.data(), both.size());
    ASSERT_EQ(taken, static_cast<int64_t>(first.size()));
    ASSERT_EQ(out.size(), 1u);
    taken = readV1Frame(out, both.data() + taken, both.size() - static_cast<size_t>(taken));
    EXPECT_EQ(taken, static_cast<int64_t>(second.size()));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2]->v1().gate().session_closed(), 33);
}

TEST_F(V1FrameTest, BytesAreThoseOfTheLibraryGzipStream) {
    for (int records : {1, 10, 1000}) {
        std::vector<MessagePtr> rest;
        std::string content = v1Record(0, serialized(typicalMessage(0, 0)->protocol.v1()));
        for (int i = 1; i < records; ++i) {
            auto message = typicalMessage(i, i);
            rest.push_back(message);
            content += v1Record(i, serialized(message->protocol.v1()));
        }
        std::string frame;
        writeV1Frame(typicalMessage(0, 0), rest, frame);
        EXPECT_EQ(frame, v1FrameOf(content)) << records << " records";
    }
}

// Decoded records keep their payload in storage of their own; they must
// still behave as any message: copied, re-encoded to the same bytes, and
// dropped on a thread other than the decoding one, at every payload size.
TEST_F(V1FrameTest, DecodedRecordsCopyReencodeAndDieOnAnotherThreadLikeAnyMessage) {
    std::vector<std::shared_ptr<Message>> sent{gateMessage(1, 5), typicalMessage(2, 2), typicalMessage(3, 3)};
    // A body across many storage blocks.
    sent.back()->protocol.mutable_v1()->mutable_http_message()->mutable_response()->mutable_entity()->set_data(
        std::string(100000, 'x'));
    auto empty = std::make_shared<Message>(4);
    empty->protocol.mutable_v1();
    sent.push_back(empty);
    std::vector<MessagePtr> rest(sent.begin() + 1, sent.end());
    std::string frame;
    writeV1Frame(sent.front(), rest, frame);

    std::vector<MessagePtr> decoded;
    ASSERT_EQ(readV1Frame(decoded, frame.data(), frame.size()), static_cast<int64_t>(frame.size()));
    ASSERT_EQ(decoded.size(), sent.size());
    std::string again;
    writeV1Frame(decoded.front(), std::vector<MessagePtr>(decoded.begin() + 1, decoded.end()), again);
    EXPECT_EQ(again, frame);

    std::vector<std::shared_ptr<Message>> copies;
    for (const MessagePtr& message : decoded) copies.push_back(copyMessage(*message));
    std::thread([dropped = std::move(decoded)]() mutable { dropped.clear(); }).join();
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(copies[i]->id, sent[i]->id);
        EXPECT_EQ(serialized(copies[i]->protocol), serialized(sent[i]->protocol)) << "record " << i;
        // A copy is an ordinary message: changing it leaves nothing shared behind.
        copies[i]->protocol.mutable_v1()->Clear();
    }
}

TEST_F(V1FrameTest, MessageWithoutV1PayloadIsWrittenAsEmptyRecord) {
    auto message = std::make_shared<Message>(4);
    message->protocol.mutable_v2()->mutable_control()->mutable_ping()->set_sequence(1);
    std::string frame;
    writeV1Frame(message, std::vector<MessagePtr>{}, frame);
    EXPECT_EQ(libraryGunzip(frame.substr(4)), v1Record(4, ""));
}

TEST_F(V1FrameTest, IncompressibleContentBeyondTheSpecifiedSlackGivesACompleteFrame) {
    // Random bytes grow under deflate; a fixed slack would cut such a frame.
    std::mt19937 random(42);
    std::string noise(4 * 1024 * 1024, '\0');
    for (auto& byte : noise) {
        byte = static_cast<char>(random());
    }
    auto message = std::make_shared<Message>(9);
    message->protocol.mutable_v1()->mutable_tcp_command()->set_write(noise);
    std::string frame;
    writeV1Frame(message, std::vector<MessagePtr>{}, frame);
    EXPECT_GT(frame.size(), noise.size());

    std::vector<MessagePtr> out;
    ASSERT_EQ(readV1Frame(out, frame.data(), frame.size()), static_cast<int64_t>(frame.size()));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->v1().tcp_command().write(), noise);
}

TEST_F(V1FrameTest, MissingRequiredFieldThrowsAndLogsTheMessageWithoutWritingAFrame) {
    auto broken = std::make_shared<Message>(6);
    broken->protocol.mutable_v1()->mutable_ping(); // PingMsg.typ is required
    std::string frame = "untouched";
    try {
        writeV1Frame(gateMessage(0, 1), std::vector<MessagePtr>{broken}, frame);
        FAIL() << "no exception";
    } catch (const SerializationException& e) {
        EXPECT_NE(std::string(e.what()).find("Serialization exception: "), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("ping.typ"), std::string::npos) << e.what();
    }
    EXPECT_EQ(frame, "untouched");
    EXPECT_TRUE(logged("Serialization failed: failing message was ping {"));
}

TEST_F(V1FrameTest, SerializationFailureLogDoesNotShowSecrets) {
    auto broken = std::make_shared<Message>(0);
    auto* child = broken->protocol.mutable_v1()->mutable_gate()->mutable_launch_child_agent();
    child->set_domain("child.example");
    child->set_secret("s3cr3t-value"); // parent missing
    std::string frame;
    EXPECT_THROW(writeV1Frame(broken, std::vector<MessagePtr>{}, frame), SerializationException);
    EXPECT_TRUE(logged("Serialization failed"));
    EXPECT_FALSE(logged("s3cr3t-value"));
}

// Received bytes that are not a usable frame.
struct BadFrame {
    const char* name;
    std::string bytes;
    const char* logText; // nullptr: any
};

void PrintTo(const BadFrame& bad, std::ostream* out) { *out << bad.name; }

class V1FrameErrorTest : public CodecTest, public ::testing::WithParamInterface<BadFrame> {};

TEST_P(V1FrameErrorTest, IsRefusedWithMinusOne) {
    const BadFrame& bad = GetParam();
    std::vector<MessagePtr> out;
    EXPECT_EQ(readV1Frame(out, bad.bytes.data(), bad.bytes.size()), -1);
    EXPECT_TRUE(out.empty());
    if (bad.logText != nullptr) {
        EXPECT_TRUE(logged(bad.logText)) << "log lines: " << (logLines().empty() ? "" : logLines().back());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, V1FrameErrorTest,
    ::testing::Values(
        BadFrame{"Short", std::string(11, '\0'), "Received short message (11 bytes), must be at least 12 bytes."},
        BadFrame{"LengthLies", bigEndian32(100) + std::string(50, 'x'),
                 "Received message claimed to be 100bytes, but actual size was 50."},
        BadFrame{"NotGzip", bigEndian32(20) + std::string(20, 'x'), "gzip stream is damaged"},
        BadFrame{"EmptyContent", v1FrameOf(""), nullptr},
        BadFrame{"OnlyASessionId", v1FrameOf(bigEndian32(1)), "inside a record header"},
        BadFrame{"HeaderOfSevenBytes", v1FrameOf(std::string(7, '\1')), "inside a record header"},
        BadFrame{"RecordLongerThanFrame", v1FrameOf(bigEndian32(1) + bigEndian32(1000) + "abc"),
                 "claims 1000 bytes but the frame holds 3"},
        BadFrame{"OnlyRecordLacksRequiredField", v1FrameOf(v1Record(5, std::string("\x7A\x00", 2))),
                 "missing required fields: ping.typ"}),
    [](const ::testing::TestParamInfo<BadFrame>& info) { return info.param.name; });

TEST_F(V1FrameTest, RecordThatFailsToParseIsSkippedAndTheRestDelivered) {
    AgentMsg good;
    good.mutable_gate()->set_session_closed(1);
    std::string badPing("\x7A\x00", 2); // field 15 (ping), empty: typ missing
    std::string content = v1Record(1, serialized(good)) + v1Record(2, badPing) + v1Record(3, serialized(good));
    std::string frame = v1FrameOf(content);

    std::vector<MessagePtr> out;
    EXPECT_EQ(readV1Frame(out, frame.data(), frame.size()), static_cast<int64_t>(frame.size()));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->id, 1);
    EXPECT_EQ(out[1]->id, 3);
    EXPECT_TRUE(logged("Dropped record for session 2 (2 bytes)"));
    EXPECT_TRUE(logged("2 records decoded, 1 dropped"));
}

TEST_F(V1FrameTest, GarbageRecordIsSkippedByItsLength) {
    AgentMsg good;
    good.mutable_gate()->set_create_session(4);
    std::string content = v1Record(1, "\xFF\xFF\xFF") + v1Record(2, serialized(good));
    std::string frame = v1FrameOf(content);
    std::vector<MessagePtr> out;
    EXPECT_EQ(readV1Frame(out, frame.data(), frame.size()), static_cast<int64_t>(frame.size()));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->v1().gate().create_session(), 4);
}

TEST_F(V1FrameTest, FrameCutInsideItsGzipStreamDeliversTheRecordsBeforeTheCut) {
    AgentMsg good;
    good.mutable_gate()->set_session_closed(1);
    std::string compressed = libraryGzip(v1Record(1, serialized(good)) + v1Record(2, serialized(good)));
    compressed.resize(compressed.size() - 8); // no CRC and length trailer
    std::string frame = bigEndian32(static_cast<uint32_t>(compressed.size())) + compressed;
    std::vector<MessagePtr> out;
    EXPECT_EQ(readV1Frame(out, frame.data(), frame.size()), static_cast<int64_t>(frame.size()));
    EXPECT_EQ(out.size(), 2u);
    EXPECT_TRUE(logged("cut short"));
}

TEST_F(V1FrameTest, DecompressedSizeIsCappedBySetting) {
    setSetting("Codec.max-uncompressed-bytes", "1000");
    AgentMsg big;
    big.mutable_tcp_command()->set_write(std::string(2000, 'a'));
    std::string frame = v1FrameOf(v1Record(1, serialized(big)));
    ASSERT_LT(frame.size(), 200u); // small on the wire
    std::vector<MessagePtr> out;
    EXPECT_EQ(readV1Frame(out, frame.data(), frame.size()), -1);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(logged("inflates to more than 1000 bytes"));

    setSetting("Codec.max-uncompressed-bytes", "0x1000");
    EXPECT_EQ(readV1Frame(out, frame.data(), frame.size()), static_cast<int64_t>(frame.size()));
}

TEST_F(V1FrameTest, CapFallsBackToItsDefault) {
    EXPECT_EQ(maxUncompressedBytes(), kDefaultMaxUncompressedBytes);
    setSetting("Codec.max-uncompressed-bytes", "lots");
    EXPECT_EQ(maxUncompressedBytes(), kDefaultMaxUncompressedBytes);
    setSetting("Codec.max-uncompressed-bytes", "-5");
    EXPECT_EQ(maxUncompressedBytes(), kDefaultMaxUncompressedBytes);
    setSetting("Codec.max-uncompressed-bytes", "2048");
    EXPECT_EQ(maxUncompressedBytes(), 2048);
}

TEST_F(V1FrameTest, ConcatenatedGzipMembersAreOneFrame) {
    AgentMsg good;
    good.mutable_gate()->set_session_closed(1);
    std::string compressed = libraryGzip(v1Record(1, serialized(good))) + libraryGzip(v1Record(2, serialized(good)));
    std::string frame = bigEndian32(static_cast<uint32_t>(compressed.size())) + compressed;
    std::vector<MessagePtr> out;
    EXPECT_EQ(readV1Frame(out, frame.data(), frame.size()), static_cast<int64_t>(frame.size()));
    EXPECT_EQ(out.size(), 2u);
}

TEST(HostToBigEndian32, RawBytesBecomeBigEndian) {
    uint32_t value = 0x01020304;
    hostToBigEndian32(value);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 2);
    EXPECT_EQ(bytes[2], 3);
    EXPECT_EQ(bytes[3], 4);
}

TEST_F(V1FrameTest, ManyBadRecordsGiveAFewLinesAndOneSummary) {
    AgentMsg good;
    good.mutable_gate()->set_session_closed(1);
    std::string content = v1Record(1, serialized(good));
    for (int i = 0; i < 500; ++i) {
        content += v1Record(100 + i, std::string("\x7A\x00", 2));
    }
    std::string frame = v1FrameOf(content);
    std::vector<MessagePtr> out;
    EXPECT_EQ(readV1Frame(out, frame.data(), frame.size()), static_cast<int64_t>(frame.size()));
    EXPECT_EQ(out.size(), 1u);
    EXPECT_LE(logLines().size(), 5u);
    EXPECT_TRUE(logged("1 records decoded, 500 dropped"));
}

// Small records of a frame share storage; each must stay whole however the
// others of the frame go: in any order, on other threads, while a few are
// kept long after the rest.
TEST_F(V1FrameTest, RecordsOfOneFrameOutliveEachOtherOnAnyThread) {
    std::vector<MessagePtr> rest;
    for (int i = 1; i < 1000; ++i) {
        // Sizes around the limit of shared storage too.
        rest.push_back(i % 50 == 0 ? gateMessage(i, i) : typicalMessage(i, i));
        if (i % 111 == 0) {
            auto large = typicalMessage(i, i);
            large->protocol.mutable_v1()->mutable_http_message()->mutable_response()->mutable_entity()->set_data(
                std::string(1800 + static_cast<size_t>(i), 'y'));
            rest.push_back(large);
        }
    }
    std::string frame;
    writeV1Frame(gateMessage(0, 1), rest, frame);
    std::vector<MessagePtr> decoded;
    ASSERT_EQ(readV1Frame(decoded, frame.data(), frame.size()), static_cast<int64_t>(frame.size()));
    ASSERT_EQ(decoded.size(), rest.size() + 1);

    std::vector<MessagePtr> kept;
    std::vector<MessagePtr> odd;
    std::vector<MessagePtr> even;
    for (size_t i = 1; i < decoded.size(); ++i) {
        if (i % 97 == 0) kept.push_back(decoded[i]);
        (i % 2 ? odd : even).push_back(std::move(decoded[i]));
    }
    decoded.clear();
    std::thread first([dropped = std::move(odd)]() mutable {
        while (!dropped.empty()) dropped.pop_back();
    });
    std::thread second([dropped = std::move(even)]() mutable { dropped.clear(); });
    first.join();
    second.join();
    for (size_t n = 0; n < kept.size(); ++n) {
        const size_t i = (n + 1) * 97;
        EXPECT_EQ(serialized(kept[n]->protocol), serialized(rest[i - 1]->protocol)) << "record " << i;
        EXPECT_EQ(kept[n]->id, rest[i - 1]->id);
    }
}
