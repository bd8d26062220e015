#include "agentlib/net/GzipBlocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "agentlib/net/CompressingFrame.h"
#include "agentlib/net/CompressionWorkers.h"
#include "agentlib/schemas/Gzip.h"
#include "net/FrameDecoding.h"

namespace {

class StringPieces : public GzipPieces {
public:
    explicit StringPieces(std::vector<std::string> pieces) : m_pieces(std::move(pieces)) {}
    size_t count() const override { return m_pieces.size(); }
    std::string_view piece(size_t index) const override { return m_pieces[index]; }
    std::string joined() const {
        std::string all;
        for (const auto& p : m_pieces) all += p;
        return all;
    }

private:
    std::vector<std::string> m_pieces;
};

std::string noise(size_t bytes, uint32_t seed) {
    std::string out(bytes, '\0');
    uint32_t x = 2463534242u + seed;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return out;
}

// Records like a router's: mostly the same fields, a few changing bytes.
std::vector<std::string> recordLike(size_t records, size_t bytes) {
    std::vector<std::string> pieces;
    const std::string base = noise(bytes, 7);
    for (size_t i = 0; i < records; ++i) {
        std::string r = base;
        const std::string n = noise(16, uint32_t(i));
        r.replace((i * 37) % (bytes - 16), 16, n);
        pieces.push_back(std::string("\0\0", 2) + char(bytes >> 8) + char(bytes));
        pieces.push_back(r);
    }
    return pieces;
}

// The member made of `pieces` in blocks of `blockBytes`, one thread per block.
std::string parallelMember(const StringPieces& pieces, size_t blockBytes) {
    auto ranges = GzipBlocks::plan(pieces, blockBytes);
    std::vector<GzipBlock> blocks(ranges.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ranges.size(); ++i) {
        threads.emplace_back([&, i] {
            blocks[i] = GzipBlocks::deflate(pieces, ranges[i].first, ranges[i].second, i + 1 == ranges.size());
        });
    }
    for (auto& t : threads) t.join();
    std::string member;
    GzipBlocks::join(blocks, member);
    return member;
}

// Inflates exactly one gzip member that spans all of `member`; false when it
// is not one whole member (corrupt, short, or followed by more bytes).
bool inflateOneMember(const std::string& member, std::string& content) {
    bool whole = false;
    content = gunzipFrame(member, whole);
    return whole;
}

std::string singlePass(const std::string& content) {
    std::string out;
    gzipCompress(content, out);
    return out;
}

TEST(GzipBlocksTest, BlocksMakeOneMemberOfTheContentWhateverTheCut) {
    const struct Case {
        const char* name;
        std::vector<std::string> pieces;
        size_t blockBytes;
    } cases[] = {
        {"one small piece", {"hello, cluster"}, 1024},
        {"records, blocks of 4 KiB", recordLike(400, 300), 4096},
        {"records, one block per record", recordLike(50, 1400), 1},
        {"noise", {noise(300000, 1), noise(5, 2), noise(70000, 3)}, 65536},
        {"a piece larger than the staging",
         {std::string(20, 'x'), noise(200000, 4) + std::string(100000, 'r'), "tail"},
         16},
        {"empty pieces between", {"abc", "", "", "defg", "", std::string(5000, 'z'), ""}, 3},
        {"repetition across blocks", {std::string(100000, 'a'), std::string(100000, 'a')}, 50000},
    };
    for (const Case& c : cases) {
        StringPieces pieces(c.pieces);
        const std::string member = parallelMember(pieces, c.blockBytes);
        std::string content;
        ASSERT_TRUE(inflateOneMember(member, content)) << c.name;
        EXPECT_EQ(content, pieces.joined()) << c.name;
        // Another inflater's view: the trailer's CRC and length hold.
        std::string viaCodec;
        EXPECT_EQ(gzipDecompress(member, SIZE_MAX, viaCodec).status, InflateStatus::Complete) << c.name;
        EXPECT_EQ(viaCodec, pieces.joined()) << c.name;
    }
}

TEST(GzipBlocksTest, OneBlockIsTheSinglePassBytes) {
    for (const auto& content : {std::string("x"), noise(100000, 9), std::string(300000, 'q')}) {
        StringPieces pieces({content.substr(0, content.size() / 3), content.substr(content.size() / 3)});
        EXPECT_EQ(parallelMember(pieces, SIZE_MAX), singlePass(content)) << content.size();
    }
}

// Each block starts from the content before it, so cutting costs almost
// nothing: a block with no dictionary would find no matches across the cut.
TEST(GzipBlocksTest, BlocksPrimedWithTheContentBeforeThemCompressAsOnePass) {
    StringPieces pieces(recordLike(3000, 300));
    const size_t whole = singlePass(pieces.joined()).size();
    const size_t blocks = parallelMember(pieces, 64 * 1024).size();
    EXPECT_LE(blocks, whole + whole / 50 + 64) << whole;
}

// A thread's deflate stream is reset, not made afresh, for every block: what
// a block made before must leave no trace in the next one's bytes.
TEST(GzipBlocksTest, ReusedStreamGivesTheBytesOfAFreshOne) {
    StringPieces first(recordLike(200, 500));
    StringPieces second({noise(1000, 5), std::string(40000, 'k'), noise(3000, 6), std::string(9000, 'k')});
    GzipBlock fresh, freshPrimed;
    std::thread([&] {
        fresh = GzipBlocks::deflate(second, 0, second.count(), true);
        freshPrimed = GzipBlocks::deflate(second, 2, second.count(), false);
    }).join();
    std::thread([&] {
        GzipBlocks::deflate(first, 0, first.count(), false);
        GzipBlocks::deflate(first, 100, first.count(), true);
        const GzipBlock again = GzipBlocks::deflate(second, 0, second.count(), true);
        EXPECT_EQ(again.deflated, fresh.deflated);
        EXPECT_EQ(again.crc, fresh.crc);
        EXPECT_EQ(again.length, fresh.length);
        EXPECT_EQ(GzipBlocks::deflate(second, 2, second.count(), false).deflated, freshPrimed.deflated);
    }).join();
}

// Frames started one after another finish in any order on a pool; taken in
// the order they were started, each holds its own records.
TEST(GzipBlocksTest, FramesCompressedSideBySideAreTakenInTheirOrder) {
    CompressionWorkers workers(4);
    std::vector<std::shared_ptr<CompressingFrame>> frames;
    std::vector<std::string> expected;
    std::atomic<int> done{0};
    for (int f = 0; f < 12; ++f) {
        auto frame = std::make_shared<CompressingFrame>();
        std::string content;
        // The first frames are the largest, so later ones tend to finish first.
        const size_t records = f < 3 ? 3000 : 1 + f;
        for (size_t r = 0; r < records; ++r) {
            std::string encoding = "frame " + std::to_string(f) + " record " + std::to_string(r) + noise(200, uint32_t(r));
            const auto n = static_cast<uint32_t>(encoding.size());
            content += std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + encoding;
            frame->add(std::move(encoding));
        }
        EXPECT_EQ(frame->contentBytes(), content.size());
        expected.push_back(content);
        frame->start(workers, [&done] { done.fetch_add(1); }, 16 * 1024);
        frames.push_back(frame);
    }
    for (size_t f = 0; f < frames.size(); ++f) {
        frames[f]->await();
        ASSERT_TRUE(frames[f]->ready());
        std::string content;
        ASSERT_TRUE(inflateOneMember(frames[f]->take(), content)) << f;
        EXPECT_EQ(content, expected[f]) << f;
    }
    EXPECT_EQ(done.load(), 12);
}

TEST(GzipBlocksTest, FrameCompressedHereIsTheSinglePassBytes) {
    CompressingFrame frame;
    std::string content;
    for (int r = 0; r < 20; ++r) {
        std::string encoding = "record " + std::to_string(r);
        content += std::string{'\0', '\0', '\0', char(encoding.size())} + encoding;
        frame.add(std::move(encoding));
    }
    frame.compressHere();
    ASSERT_TRUE(frame.ready());
    EXPECT_EQ(frame.take(), singlePass(content));
}

}  // namespace
