#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "CodecTestSupport.h"
#include "agentlib/codec/Codec.h"
#include "agentlib/schemas/Gzip.h"
#include "agentlib/codec/V1FrameBuilder.h"

using namespace codec_test;

namespace {

std::string noise(std::mt19937& random, size_t size) {
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

// A reply as the link batches them: a gate log line of a few hundred bytes.
MessagePtr reply(int32_t id, int index) {
    auto message = std::make_shared<Message>(id);
    auto* log = message->protocol.mutable_v1()->mutable_gate()->mutable_log_message();
    log->set_message("interface ge-0/0/" + std::to_string(index % 48) + " counters " + std::to_string(index * 7919) +
                     " in=123456789 out=987654321 errors=0 discards=" + std::to_string(index % 5));
    return message;
}

MessagePtr deviceData(int32_t id, std::string bytes) {
    auto message = std::make_shared<Message>(id);
    message->protocol.mutable_v1()->mutable_tcp_event()->set_received(std::move(bytes));
    return message;
}

MessagePtr premise(int64_t sequence) {
    auto message = std::make_shared<Message>(0);
    auto* premise = message->protocol.mutable_v1()->mutable_gate()->mutable_premise_sequence();
    premise->set_sequence(sequence);
    premise->set_received(sequence - 1);
    return message;
}

struct Batch {
    const char* name;
    std::vector<MessagePtr> records;
};

// Batches around the builder's compression pieces and deflate's window: an
// empty one, single records, records that straddle a piece, records larger
// than a piece, and a few megabytes of alike and of random content.
std::vector<Batch> batches() {
    std::mt19937 random(7);
    std::vector<Batch> table;
    table.push_back({"premise only", {}});
    table.push_back({"one reply", {reply(5, 1)}});
    std::vector<MessagePtr> replies;
    for (int i = 0; i < 12500; ++i) replies.push_back(reply(i % 300 + 1, i));
    table.push_back({"12,500 replies", replies});
    std::vector<MessagePtr> straddling;
    for (int i = 0; i < 40; ++i) straddling.push_back(deviceData(i + 1, noise(random, 3000 + 997 * i)));
    table.push_back({"random records across pieces", straddling});
    table.push_back({"one record of four pieces", {deviceData(2, noise(random, 256 * 1024))}});
    std::vector<MessagePtr> mixed;
    for (int i = 0; i < 3000; ++i) {
        mixed.push_back(i % 100 == 0 ? deviceData(i, noise(random, 70000)) : reply(i, i));
    }
    table.push_back({"replies and large random records", mixed});
    return table;
}

} // namespace

class V1FrameBuilderTest : public CodecTest {};

// The cloud decodes, and a replay resends, exactly what the whole-batch
// writer produced; one builder serves frame after frame.
TEST_F(V1FrameBuilderTest, FramesEqualTheWholeBatchWritersByteForByte) {
    V1FrameBuilder builder;
    int64_t sequence = 0;
    for (const Batch& batch : batches()) {
        std::string expected;
        writeV1Frame(premise(sequence), batch.records, expected);
        builder.begin(premise(sequence));
        for (const MessagePtr& record : batch.records) builder.append(record);
        std::string built = "an older frame";
        builder.finish(built);
        EXPECT_FALSE(builder.started());
        EXPECT_EQ(built.size(), expected.size()) << batch.name;
        EXPECT_TRUE(built == expected) << batch.name;
        std::vector<MessagePtr> decoded;
        ASSERT_EQ(readV1Frame(decoded, built.data(), built.size()), static_cast<int64_t>(built.size())) << batch.name;
        EXPECT_EQ(decoded.size(), batch.records.size() + 1) << batch.name;
        ++sequence;
    }
}

TEST_F(V1FrameBuilderTest, UnfinishedFrameIsDroppedByTheNextBegin) {
    V1FrameBuilder builder;
    builder.begin(premise(3));
    for (int i = 0; i < 2000; ++i) builder.append(reply(i, i));
    builder.begin(premise(4));
    builder.append(reply(9, 9));
    std::string built;
    builder.finish(built);
    std::string expected;
    writeV1Frame(premise(4), std::vector<MessagePtr>{reply(9, 9)}, expected);
    EXPECT_TRUE(built == expected);
}

TEST_F(V1FrameBuilderTest, RecordThatCannotBeSerializedIsLoggedAndLeftOut) {
    auto broken = std::make_shared<Message>(6);
    broken->protocol.mutable_v1()->mutable_ping(); // PingMsg.typ is required
    V1FrameBuilder builder;
    builder.begin(premise(0));
    builder.append(reply(1, 1));
    EXPECT_THROW(builder.append(broken), SerializationException);
    EXPECT_TRUE(logged("Serialization failed: failing message was ping {"));
    builder.append(reply(2, 2));
    std::string built;
    builder.finish(built);
    std::string expected;
    writeV1Frame(premise(0), std::vector<MessagePtr>{reply(1, 1), reply(2, 2)}, expected);
    EXPECT_TRUE(built == expected);
}

// Deflate must not act on where a piece ends: single bytes, odd sizes and
// pieces larger than its window give the one-call member.
TEST(GzipWriter, PiecesOfAnySizeGiveTheOneCallMember) {
    std::mt19937 random(11);
    std::string alike;
    for (int i = 0; i < 40000; ++i) alike += "line " + std::to_string(i % 977) + " of the log\n";
    const std::string content = alike + noise(random, 300000) + alike.substr(0, 100000);
    struct Case {
        const char* name;
        size_t from;
        size_t to;
    };
    const Case cases[] = {{"single bytes", 1, 1}, {"small odd", 1, 300}, {"around the window", 30000, 70000},
                          {"large", 200000, 900000}};
    GzipWriter writer;
    for (const Case& c : cases) {
        const std::string& input = c.to == 1 ? alike.substr(0, 20000) : content;
        std::string oneCall;
        gzipCompress(input, oneCall);
        std::uniform_int_distribution<size_t> size(c.from, c.to);
        std::string out;
        writer.reset();
        for (size_t at = 0; at < input.size();) {
            const size_t piece = std::min(size(random), input.size() - at);
            writer.write(std::string_view(input).substr(at, piece), out);
            at += piece;
        }
        writer.finish(out);
        EXPECT_TRUE(out == oneCall) << c.name;
    }
}
