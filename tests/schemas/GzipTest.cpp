#include "agentlib/schemas/Gzip.h"

#include <gtest/gtest.h>

#include <string>

#include "codec/CodecTestSupport.h"

using namespace codec_test;

TEST(Gzip, RoundTripsAndMatchesTheLibraryStream) {
    // The last size barely compresses and outgrows the writer's per-thread
    // output buffer, so its gzip comes out in several pieces.
    constexpr size_t kNoisy = 5u << 20;
    for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{200000}, kNoisy}) {
        std::string content(size, '\0');
        uint32_t noise = 12345;
        for (size_t i = 0; i < size; ++i) {
            noise = noise * 1664525u + 1013904223u;
            content[i] = size == kNoisy ? static_cast<char>(noise >> 24) : static_cast<char>((i * 7919) % 251);
        }
        std::string compressed;
        gzipCompress(content, compressed);
        EXPECT_EQ(compressed, libraryGzip(content)) << size;
        std::string back;
        EXPECT_EQ(gzipDecompress(compressed, size, back).status, InflateStatus::Complete) << size;
        EXPECT_EQ(back, content);
    }
}

TEST(Gzip, CompressAppendsToTheBuffer) {
    std::string out = "head";
    gzipCompress("abc", out);
    EXPECT_EQ(out.substr(0, 4), "head");
    EXPECT_EQ(out.substr(4), libraryGzip("abc"));
}

TEST(Gzip, LimitIsInclusive) {
    std::string compressed;
    gzipCompress(std::string(1000, 'a'), compressed);
    std::string out;
    EXPECT_EQ(gzipDecompress(compressed, 1000, out).status, InflateStatus::Complete);
    EXPECT_EQ(gzipDecompress(compressed, 999, out).status, InflateStatus::TooLarge);
    EXPECT_LE(out.size(), 999u);
    EXPECT_EQ(gzipDecompress(compressed, 0, out).status, InflateStatus::TooLarge);
}

TEST(Gzip, DamagedTruncatedAndTrailingInput) {
    std::string compressed;
    gzipCompress(std::string(5000, 'b'), compressed);
    std::string out;
    EXPECT_EQ(gzipDecompress("", 100, out).status, InflateStatus::Truncated);
    EXPECT_EQ(gzipDecompress(compressed.substr(0, compressed.size() - 1), 10000, out).status,
              InflateStatus::Truncated);
    InflateResult damaged = gzipDecompress("plain text, not gzip", 10000, out);
    EXPECT_EQ(damaged.status, InflateStatus::Corrupt);
    EXPECT_FALSE(damaged.error.empty());
    EXPECT_EQ(gzipDecompress(compressed + "junk", 10000, out).status, InflateStatus::Corrupt);
    EXPECT_EQ(out, std::string(5000, 'b'));
}

TEST(Gzip, StateLeftByAnEarlyEndDoesNotLeakIntoTheNextCall) {
    std::string big;
    gzipCompress(std::string(100000, 'c'), big);
    std::string out;
    // Ends with input left over (limit reached), then with a damaged stream.
    ASSERT_EQ(gzipDecompress(big, 10, out).status, InflateStatus::TooLarge);
    ASSERT_EQ(gzipDecompress("garbage!", 10, out).status, InflateStatus::Corrupt);
    std::string small;
    gzipCompress("fine", small);
    EXPECT_EQ(gzipDecompress(small, 100, out).status, InflateStatus::Complete);
    EXPECT_EQ(out, "fine");
}

TEST(Gzip, TrailerThatLiesAboutTheSizeIsDamage) {
    std::string compressed;
    gzipCompress(std::string(300, 'd'), compressed);
    for (uint32_t stated : {0u, 299u, 0xFFFFFFFFu}) {
        std::string lying = compressed;
        for (int i = 0; i < 4; ++i) {
            lying[lying.size() - 4 + i] = static_cast<char>(stated >> (8 * i));
        }
        std::string out;
        EXPECT_EQ(gzipDecompress(lying, 1 << 20, out).status, InflateStatus::Corrupt) << stated;
        EXPECT_LE(out.capacity(), size_t{1} << 20);
    }
}
