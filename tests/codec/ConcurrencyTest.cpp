#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CodecTestSupport.h"
#include "agentlib/codec/Codec.h"
#include "agentlib/schemas/DebugString.h"

using namespace codec_test;

namespace {
class ConcurrencyTest : public CodecTest {};
} // namespace

// Each thread keeps its own zlib states and read buffer; shared messages and
// printers are only read.
TEST_F(ConcurrencyTest, ThreadsWriteAndReadFramesAtTheSameTime) {
    auto shared = std::make_shared<Message>(-6);
    shared->protocol.mutable_v1()->mutable_gate()->set_new_agent_id("0f8fad5b-d9cb-469f-a165-70867728950e");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                auto own = std::make_shared<Message>(t * 1000 + i);
                own->protocol.mutable_v1()->mutable_gate()->set_session_closed(i);
                std::string frame;
                writeV1Frame(shared, std::vector<MessagePtr>{own}, frame);
                std::vector<MessagePtr> out;
                if (readV1Frame(out, frame.data(), frame.size()) != static_cast<int64_t>(frame.size()) ||
                    out.size() != 2 || out[1]->id != t * 1000 + i || out[1]->v1().gate().session_closed() != i) {
                    ++failures;
                }
                // A damaged frame between good ones must not disturb the next.
                std::vector<MessagePtr> none;
                std::string damaged = frame.substr(0, frame.size() / 2);
                readV1Frame(none, damaged.data(), damaged.size());
                if (shortDebugString(shared->protocol, 40).size() != 40) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

// The small records of a large frame share arenas in runs; a run goes with
// its last record, whichever thread drops it. Here the records of every run
// die on four threads at once, interleaved, while the decoder reads the
// next frame; one record of each run outlives all of them and must still
// read whole (a run freed early shows as a use after free under the
// sanitizer, or as damaged text).
TEST_F(ConcurrencyTest, RecordsOfOneRunDroppedOnManyThreadsFreeTheRunOnceAfterTheLast) {
    const std::vector<MessagePtr> sent =
        logMessages(0, 1200, [](int i) { return "record " + std::to_string(i) + std::string(60 + i % 40, 'x'); });
    const std::string frame = v1FrameOfMessages(sent);
    for (int round = 0; round < 3; ++round) {
        std::vector<MessagePtr> decoded;
        ASSERT_EQ(readV1Frame(decoded, frame.data(), frame.size()), static_cast<int64_t>(frame.size()));
        ASSERT_EQ(decoded.size(), sent.size());
        std::vector<MessagePtr> kept;
        std::vector<std::vector<MessagePtr>> shares(4);
        for (size_t i = 0; i < decoded.size(); ++i) {
            if (i % 97 == 0) {
                kept.push_back(decoded[i]);
            }
            shares[i % shares.size()].push_back(std::move(decoded[i]));
        }
        std::vector<std::thread> droppers;
        for (auto& share : shares) {
            droppers.emplace_back([mine = std::move(share)]() mutable {
                while (!mine.empty()) mine.pop_back();
            });
        }
        std::vector<MessagePtr> next;
        EXPECT_EQ(readV1Frame(next, frame.data(), frame.size()), static_cast<int64_t>(frame.size()));
        for (auto& dropper : droppers) dropper.join();
        for (const MessagePtr& record : kept) {
            const size_t i = static_cast<size_t>(record->id);
            EXPECT_EQ(record->protocol.SerializeAsString(), sent[i]->protocol.SerializeAsString()) << i;
        }
        ASSERT_EQ(next.size(), sent.size());
        EXPECT_EQ(next.back()->protocol.SerializeAsString(), sent.back()->protocol.SerializeAsString());
    }
}
