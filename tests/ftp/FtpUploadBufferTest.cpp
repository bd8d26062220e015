// The upload buffer with small sizes: what is received in uneven pieces is
// kept byte for byte across the doubling and the switch to one reserved
// block, the reserved block is never moved again, nothing past the largest
// size is offered, and a small file gives a large block back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "agentlib/ftp/FtpUploadBuffer.h"

namespace {

// Feeds `data` in pieces of at most `piece` bytes, as receives would; the
// bytes taken before the buffer offered no more room.
size_t feed(FtpUploadBuffer& buffer, std::string& content, const std::string& data, size_t piece,
            std::vector<const char*>* blocks = nullptr) {
    size_t received = 0;
    while (received < data.size()) {
        const size_t room = buffer.roomAfter(received);
        if (room == 0) break;
        if (blocks && (blocks->empty() || blocks->back() != content.data())) blocks->push_back(content.data());
        const size_t n = std::min({room, piece, data.size() - received});
        std::memcpy(content.data() + received, data.data() + received, n);
        received += n;
    }
    return received;
}

std::string pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return data;
}

struct Case {
    const char* name;
    size_t size;
    size_t piece;
};

TEST(FtpUploadBufferTest, ContentSurvivesTheDoublingAndTheReservedBlock) {
    // First size 16, one block for the largest size (4,001 bytes) once past 64.
    const std::vector<Case> cases = {
        {"within the first size", 9, 7},
        {"exactly a doubled size", 64, 64},
        {"just past the reservation point", 65, 3},
        {"deep in the reserved block, odd pieces", 3333, 37},
        {"the whole block", 4000, 1000},
    };
    for (const auto& c : cases) {
        std::string content;
        FtpUploadBuffer buffer(content, 16, 4001, 4001, 64);
        const std::string data = pattern(c.size);
        std::vector<const char*> blocks;
        ASSERT_EQ(feed(buffer, content, data, c.piece, &blocks), data.size()) << c.name;
        // One more room question, as the receive loop asks before reading the end.
        EXPECT_GT(buffer.roomAfter(data.size()), 0u) << c.name;
        if (c.size > 64) {
            EXPECT_GE(content.capacity(), 4001u) << c.name;
            // 16, 32, 64, then the reserved block and no move after it.
            EXPECT_LE(blocks.size(), 4u) << c.name;
        }
        buffer.finish(data.size());
        EXPECT_TRUE(content == data) << c.name;
    }
}

TEST(FtpUploadBufferTest, NoRoomIsOfferedPastTheLargestSize) {
    std::string content;
    FtpUploadBuffer buffer(content, 16, 1001, 1001, 64);
    const std::string data = pattern(5000);
    EXPECT_EQ(feed(buffer, content, data, 256), 1001u);
    EXPECT_EQ(buffer.roomAfter(1001), 0u);
}

TEST(FtpUploadBufferTest, ASmallFileInALargeBlockGivesTheBlockBack) {
    std::string content;
    // Reserved from 64 bytes on, a file of 100 in a block of a megabyte.
    FtpUploadBuffer buffer(content, 16, 2u << 20, 1u << 20, 64);
    const std::string data = pattern(100);
    ASSERT_EQ(feed(buffer, content, data, 50), 100u);
    ASSERT_GE(content.capacity(), 1u << 20);
    buffer.finish(100);
    EXPECT_TRUE(content == data);
    EXPECT_LT(content.capacity(), 1u << 20);
}

}  // namespace
