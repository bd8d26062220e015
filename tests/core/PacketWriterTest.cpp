// The bounds-checked writer: network byte order, skipped filler, and a
// refusal instead of any write past the end.

#include <gtest/gtest.h>

#include <vector>

#include "agentlib/core/PacketReader.h"
#include "agentlib/core/PacketWriter.h"

namespace {

TEST(PacketWriter, WritesNetworkOrderThatTheReaderReadsBack) {
    std::vector<uint8_t> bytes(9, 0xAA);
    PacketWriter writer(bytes.data(), bytes.size());
    writer.writeU8(0x01);
    writer.writeU16(0x0203);
    writer.skip(2);
    writer.writeU32(0x04050607);
    EXPECT_EQ(writer.remaining(), 0u);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x01, 0x02, 0x03, 0xAA, 0xAA, 0x04, 0x05, 0x06, 0x07}));
    PacketReader reader(0, bytes.data(), bytes.size());
    EXPECT_EQ(reader.readU8(), 0x01);
    EXPECT_EQ(reader.readU16(), 0x0203);
    reader.skip(2);
    EXPECT_EQ(reader.readU32(), 0x04050607u);
}

TEST(PacketWriter, RefusesEveryWritePastTheEndAndLeavesTheBytes) {
    for (size_t length = 0; length < 4; ++length) {
        std::vector<uint8_t> bytes(length, 0xAA);
        PacketWriter writer(bytes.data(), bytes.size());
        EXPECT_THROW(writer.writeU32(0), PacketWriter::Exception) << length;
        EXPECT_EQ(bytes, std::vector<uint8_t>(length, 0xAA));
        EXPECT_EQ(writer.offset(), 0u);
    }
    uint8_t one = 0;
    PacketWriter writer(&one, 1);
    EXPECT_THROW(writer.skip(2), PacketWriter::Exception);
    writer.writeU8(7);
    EXPECT_THROW(writer.writeU8(8), PacketWriter::Exception);
    EXPECT_EQ(one, 7);
}

}  // namespace
