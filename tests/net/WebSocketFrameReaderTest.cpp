// The client's reader of server frames, fed from memory: whole messages or
// nothing, and a refusal with the close status for what a server may not send.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "agentlib/net/WebSocketFrameReader.h"

namespace {

using Kind = WebSocketFrameReader::Kind;

// One unmasked frame as a server sends it.
std::string frame(int first, const std::string& payload, bool masked = false) {
    std::string out(1, static_cast<char>(first));
    const size_t size = payload.size();
    const char maskBit = masked ? static_cast<char>(0x80) : 0;
    if (size < 126) {
        out += static_cast<char>(maskBit | static_cast<char>(size));
    } else if (size < 65536) {
        out += static_cast<char>(maskBit | 126);
        out += static_cast<char>(size >> 8);
        out += static_cast<char>(size & 0xff);
    } else {
        out += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((uint64_t{size} >> shift) & 0xff);
    }
    if (masked) out += std::string(4, '\0');  // a zero mask leaves the payload readable
    return out + payload;
}

// What the reader handed out, one entry per call until the end or a refusal.
struct Step {
    Step(Kind kind_, int flags_ = 0, std::string payload_ = {}, int closeCode_ = 0)
        : kind(kind_), flags(flags_), payload(std::move(payload_)), closeCode(closeCode_) {}
    Kind kind;
    int flags;
    std::string payload;
    int closeCode;
};

// A stream arriving `piece` bytes at a time, cut by nextFrame from what
// arrived so far; the stream's end reads as End.
// frameReady must foretell each cut.
std::vector<Step> cutAll(const std::string& stream, size_t capacity, size_t piece) {
    WebSocketFrameReader reader;
    std::vector<char> buffer(capacity);
    std::vector<Step> steps;
    std::string inbox;
    size_t fed = 0;
    while (true) {
        const bool ready = reader.frameReady(inbox.data(), inbox.size(), capacity);
        auto result = reader.nextFrame(inbox.data(), inbox.size(), buffer.data(), buffer.size());
        EXPECT_EQ(ready, result.kind != Kind::NoFrameYet) << "after " << fed << " bytes";
        EXPECT_LE(result.consumed, inbox.size());
        inbox.erase(0, result.consumed);
        if (result.kind == Kind::NoFrameYet) {
            if (fed == stream.size()) {
                steps.push_back(Step{Kind::End});
                return steps;
            }
            const size_t more = std::min(piece, stream.size() - fed);
            inbox += stream.substr(fed, more);
            fed += more;
            continue;
        }
        Step step{result.kind, result.flags, std::string(buffer.data(), result.length), result.closeCode};
        if (result.kind == Kind::Refused) step.payload.clear();
        steps.push_back(step);
        if (result.kind == Kind::Refused) return steps;
    }
}

struct FrameCase {
    std::string name;
    std::string stream;
    size_t capacity;
    std::vector<Step> expected;
};

class WebSocketFrameReaderTest : public ::testing::TestWithParam<FrameCase> {};

void expectSteps(const std::vector<Step>& steps, const std::vector<Step>& expected) {
    ASSERT_EQ(steps.size(), expected.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].kind, expected[i].kind) << i;
        EXPECT_EQ(steps[i].flags, expected[i].flags) << i;
        EXPECT_EQ(steps[i].payload, expected[i].payload) << i;
        EXPECT_EQ(steps[i].closeCode, expected[i].closeCode) << i;
    }
}

// Whole or in pieces, the same messages come out.
TEST_P(WebSocketFrameReaderTest, HandsOutWholeMessagesOrRefuses) {
    for (size_t piece : {size_t{1}, size_t{7}, GetParam().stream.size() + 1}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        expectSteps(cutAll(GetParam().stream, GetParam().capacity, piece), GetParam().expected);
    }
}

const std::string kBig(70000, 'b');

INSTANTIATE_TEST_SUITE_P(
    Frames, WebSocketFrameReaderTest,
    ::testing::Values(
        FrameCase{"OneBinaryFrame", frame(0x82, "hello"), 64,
                  {{Kind::Message, 0x82, "hello"}, {Kind::End}}},
        FrameCase{"SixteenAndSixtyFourBitLengths", frame(0x82, std::string(300, 'x')) + frame(0x82, kBig), 80000,
                  {{Kind::Message, 0x82, std::string(300, 'x')}, {Kind::Message, 0x82, kBig}, {Kind::End}}},
        FrameCase{"FragmentsAreJoinedAroundAPing",
                  frame(0x02, "ab") + frame(0x89, "p") + frame(0x00, "cd") + frame(0x80, "ef"), 64,
                  {{Kind::Control, 0x89, "p"}, {Kind::Message, 0x82, "abcdef"}, {Kind::End}}},
        FrameCase{"EmptyFramesAndPong", frame(0x82, "") + frame(0x8a, "") + frame(0x88, std::string("\x03\xe8", 2)),
                  64,
                  {{Kind::Message, 0x82, ""},
                   {Kind::Control, 0x8a, ""},
                   {Kind::Control, 0x88, std::string("\x03\xe8", 2)},
                   {Kind::End}}},
        FrameCase{"TruncatedFragmentedMessageIsNeverDelivered", frame(0x02, "ab") + frame(0x00, "cd"), 64,
                  {{Kind::End}}},
        FrameCase{"TruncatedPayload", frame(0x82, "hello").substr(0, 5), 64, {{Kind::End}}},
        FrameCase{"FragmentsBeyondTheCap", frame(0x02, "abcd") + frame(0x80, "efgh"), 6,
                  {{Kind::Refused, 0, "", 1009}}},
        FrameCase{"OneFrameBeyondTheCap", frame(0x82, "abcdefgh"), 6, {{Kind::Refused, 0, "", 1009}}},
        FrameCase{"HugeSixtyFourBitLength", std::string("\x82\x7f\xff\xff\xff\xff\xff\xff\xff\xff", 10), 64,
                  {{Kind::Refused, 0, "", 1009}}},
        FrameCase{"MaskedFrame", frame(0x82, "hello", true), 64, {{Kind::Refused, 0, "", 1002}}},
        FrameCase{"ReservedBit", frame(0xc2, "x"), 64, {{Kind::Refused, 0, "", 1002}}},
        FrameCase{"UnknownOpcode", frame(0x83, "x"), 64, {{Kind::Refused, 0, "", 1002}}},
        FrameCase{"ContinuationWithoutAMessage", frame(0x80, "x"), 64, {{Kind::Refused, 0, "", 1002}}},
        FrameCase{"NewMessageInsideAFragmentedOne", frame(0x02, "a") + frame(0x82, "b"), 64,
                  {{Kind::Refused, 0, "", 1002}}},
        FrameCase{"FragmentedPing", frame(0x09, "p"), 64, {{Kind::Refused, 0, "", 1002}}},
        FrameCase{"LongPing", frame(0x89, std::string(126, 'p')), 200, {{Kind::Refused, 0, "", 1002}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
