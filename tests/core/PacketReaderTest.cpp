// The bounds-checked reader: both byte orders, 16-bit strings, and a refusal
// instead of any read past the end.

#include <gtest/gtest.h>

#include "agentlib/core/PacketReader.h"

namespace {

const uint8_t kBytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

TEST(PacketReader, ReadsBothByteOrders) {
    PacketReader little(PacketReader::kLittleEndian, kBytes, sizeof kBytes);
    EXPECT_EQ(little.readU8(), 0x01);
    EXPECT_EQ(little.readU16(), 0x0302);
    EXPECT_EQ(little.readU32(), 0x07060504u);
    EXPECT_EQ(little.readU64(), 0x0f0e0d0c0b0a0908u);
    EXPECT_EQ(little.remaining(), 0u);
    PacketReader big(0, kBytes, sizeof kBytes);
    EXPECT_EQ(big.readU8(), 0x01);
    EXPECT_EQ(big.readU16(), 0x0203);
    EXPECT_EQ(big.readU32(), 0x04050607u);
    EXPECT_EQ(big.readU64(), 0x08090a0b0c0d0e0fu);
    EXPECT_EQ(big.offset(), sizeof kBytes);
}

TEST(PacketReader, RefusesEveryReadPastTheEnd) {
    for (size_t length = 0; length < 8; ++length) {
        PacketReader reader(PacketReader::kLittleEndian, kBytes, length);
        EXPECT_THROW(reader.readU64(), PacketReader::Exception) << length;
    }
    PacketReader reader(PacketReader::kLittleEndian, kBytes, 3);
    EXPECT_THROW(reader.skip(4), PacketReader::Exception);
    reader.skip(3);
    try {
        reader.readU8();
        ADD_FAILURE() << "read past the end";
    } catch (const PacketReader::Exception& e) {
        EXPECT_STREQ(e.what(), "PacketReader overrun");
    }
}

TEST(PacketReader, ReadsSixteenBitStringsUpToTheirZeroUnit) {
    const uint8_t text[] = {'H', 0, 'i', 0x01, 0, 0, 'x', 0};
    PacketReader reader(PacketReader::kLittleEndian, text, sizeof text);
    EXPECT_EQ(reader.readU16String(), std::u16string(u"H\u0169"));
    EXPECT_EQ(reader.offset(), 6u);
    EXPECT_THROW(reader.readU16String(), PacketReader::Exception);  // no terminator
    const uint8_t empty[] = {0, 0};
    PacketReader first(PacketReader::kLittleEndian, empty, sizeof empty);
    EXPECT_EQ(first.readU16String(), u"");
    const uint8_t odd[] = {'a', 0, 'b'};
    PacketReader half(PacketReader::kLittleEndian, odd, sizeof odd);
    EXPECT_THROW(half.readU16String(), PacketReader::Exception);
}

}  // namespace
