#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CodecTestSupport.h"
#include "agentlib/generated_protobuf/Codec.h"
#include "agentlib/generated_protobuf/DebugString.h"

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
