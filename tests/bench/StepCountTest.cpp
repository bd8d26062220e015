// What a stepped ingest benchmark charges to a step: what reached a side's
// output by the time it stood still, with what the side held pushed out, and
// at the collector's output only the packets of the offered conversations.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "../../bench/flow/sflow_datagrams.h"
#include "../../bench/support/Shortfall.h"

namespace {

using std::chrono::milliseconds;

// A receiver's output as sfacctd's core and plugin make it: records reach
// the table in whole buffers only, so the last part of a step stays held
// until more datagrams come.
struct BufferedOutput {
    int64_t offered = 0;  // the step's records, in first
    int64_t swept = 0;    // sweeping records, behind them
    int64_t buffer = 64;
    int64_t offeredInTable() const {
        const int64_t total = offered + swept;
        return std::min(offered, total - total % buffer);
    }
};

TEST(StepCount, HeldRecordsAreChargedToTheirStepOnceSwept) {
    BufferedOutput side{10'007, 0, 64};
    // Without sweeping, the held part reads as lost: the fault that charged a
    // side's late records (and late complaints) to a later step.
    EXPECT_EQ(shortfall([&] { return side.offeredInTable(); }, 0, 10'007, milliseconds(20), milliseconds(1)),
              10'007 % 64);
    // Sweeping datagrams, counted by no one, push the held records out.
    const int64_t lost = shortfall(
        [&] {
            side.swept += 32;
            return side.offeredInTable();
        },
        0, 10'007, milliseconds(20), milliseconds(1));
    EXPECT_EQ(lost, 0);
}

TEST(StepCount, ArrivalsUntilTheOutputStandsStillCountForTheStep) {
    int64_t arrived = 100;
    // Records trickle in after the step ended: each look finds more, until all.
    const int64_t lost = shortfall(
        [&] {
            arrived += 100;
            return arrived;
        },
        100, 1'000, milliseconds(50), milliseconds(1));
    EXPECT_EQ(lost, 0);
    // A count that stops short is charged with the difference.
    EXPECT_EQ(shortfall([] { return int64_t(600); }, 100, 1'000, milliseconds(10), milliseconds(1)), 500);
}

// A NetFlow v5 datagram of records {source port, packets}.
std::string v5Datagram(std::initializer_list<std::pair<uint32_t, uint32_t>> records) {
    flowbench::Xdr d;
    d.u16(5).u16(uint32_t(records.size())).raw(std::string(20, '\0'));
    for (const auto& [port, packets] : records) {
        flowbench::Xdr r;
        r.raw(std::string(16, '\0')).u32(packets).raw(std::string(12, '\0')).u16(port).raw(std::string(14, '\0'));
        d.raw(r.s);
    }
    return d.s;
}

TEST(StepCount, CollectorOutputCountsOfferedConversationsOnly) {
    EXPECT_EQ(flowbench::v5Packets(v5Datagram({{10'000, 5}, {10'007, 9}, {flowbench::kSweepSourcePorts, 7},
                                               {flowbench::kSweepSourcePorts + 3, 70'000}})),
              14);
    // Not NetFlow v5, or cut short: nothing, and nothing read past the end.
    EXPECT_EQ(flowbench::v5Packets(std::string(10, '\0')), 0);
    std::string cut = v5Datagram({{10'001, 3}, {10'002, 4}});
    cut.resize(24 + 48 + 20);
    EXPECT_EQ(flowbench::v5Packets(cut), 3);
}

}  // namespace
