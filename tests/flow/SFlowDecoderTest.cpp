#include "agentlib/flow/SFlowDecoder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agentlib/flow/FlowClock.h"
#include "agentlib/flow/SFlowSampledHeader.h"
#include "flow/SFlowFixtures.h"

using namespace sflow;

namespace {

int64_t fixedNowUs() { return 1'700'000'123'000'000; }  // 1700000123 s: 80123 s after midnight

struct Decoded {
    uint32_t first = 0;
    uint32_t second = 0;
    std::vector<NetFlowV5Record> records;
    std::string errors;
};

// Through `decoder` when given, else through a decoder of its own.
Decoded decode(const std::string& bytes, bool suppress = false, SFlowDecoder* decoder = nullptr) {
    SFlowDecoder own;
    if (decoder == nullptr) decoder = &own;
    Decoded out;
    std::ostringstream errors;
    SFlowSampleContext context{};
    context.datagram = reinterpret_cast<const uint8_t*>(bytes.data());
    context.length = static_cast<uint32_t>(bytes.size());
    context.sourceAddressType = 1;
    const uint8_t source[4] = {127, 0, 0, 9};
    std::memcpy(context.sourceAddress, source, 4);
    context.errors = &errors;
    context.suppressReports = suppress;
    out.first = decoder->decode(context, nullptr);
    if (out.first != 0) {
        out.records.resize(out.first);
        out.second = decoder->decode(context, out.records.data());
    }
    out.errors = errors.str();
    return out;
}

uint32_t be16(const NetFlowV5Record& r, size_t at) { return uint32_t(r.bytes[at] << 8) | r.bytes[at + 1]; }
uint32_t be32(const NetFlowV5Record& r, size_t at) {
    return (uint32_t(r.bytes[at]) << 24) | (uint32_t(r.bytes[at + 1]) << 16) | (uint32_t(r.bytes[at + 2]) << 8) |
           r.bytes[at + 3];
}
std::string addr(const NetFlowV5Record& r, size_t at) {
    return std::to_string(r.bytes[at]) + "." + std::to_string(r.bytes[at + 1]) + "." + std::to_string(r.bytes[at + 2]) +
           "." + std::to_string(r.bytes[at + 3]);
}
bool allZero(const NetFlowV5Record& r) {
    for (uint8_t b : r.bytes)
        if (b != 0) return false;
    return true;
}

// What the record says, field by field, in the order of the v5 format.
struct Flow {
    std::string src, dst, nexthop;
    uint32_t input, output, octets, sport, dport, flags, prot, tos, srcAs, dstAs, srcMask, dstMask, multiplier;
};
Flow flowOf(const NetFlowV5Record& r) {
    return Flow{addr(r, 24),   addr(r, 28),   addr(r, 32),   be16(r, 36), be16(r, 38), be32(r, 44),
                be16(r, 56),   be16(r, 58),   r.bytes[61],   r.bytes[62], r.bytes[63], be16(r, 64),
                be16(r, 66),   r.bytes[68],   r.bytes[69],   r.samplingMultiplier()};
}

class SFlowDecoderTest : public ::testing::Test {
protected:
    void SetUp() override { FlowClock::setForTesting(&fixedNowUs); }
    void TearDown() override { FlowClock::setForTesting(nullptr); }
};

const std::string A = ip4(10, 1, 2, 3), B = ip4(10, 4, 5, 6);

std::string tcpSample(uint32_t rate = 100) {
    return flowSample({headerRecord(1, 1514, 4, ethernet(0x0800, ipv4(6, A, B, tcp(40000, 443, 0x12))))}, {rate});
}

TEST_F(SFlowDecoderTest, FlowCounterFlowFillsTheFlowRecordsOnly) {
    Decoded d = decode(datagram(5, {tcpSample(), counterSample(), tcpSample()}));
    ASSERT_EQ(d.first, 3u);
    ASSERT_EQ(d.second, 3u) << d.errors;
    EXPECT_TRUE(d.records[0].usable());
    EXPECT_TRUE(allZero(d.records[1]));
    EXPECT_TRUE(d.records[2].usable());
    EXPECT_EQ(d.errors, "");
    // The export header of each record: version 5, one record, the time of
    // decoding, a running sequence.
    const NetFlowV5Record& r = d.records[0];
    EXPECT_EQ(be16(r, 2), 1u);
    EXPECT_EQ(be32(r, 4), 80123u * 1000);
    EXPECT_EQ(be32(r, 8), 1700000123u);
    EXPECT_EQ(be32(r, 12), 0u);
    EXPECT_EQ(be16(r, 22), 0u);  // sampling interval: the multiplier carries the rate
    EXPECT_EQ(be32(r, 40), 1u);
    EXPECT_EQ(be32(r, 48), be32(r, 4));
    EXPECT_EQ(be32(r, 52), be32(r, 4));
    EXPECT_EQ(be32(d.records[2], 16), be32(r, 16) + 1);
}

// The flow sequence is the decoder's (one per collector), not the
// process's: each decoder numbers its own records from 0 without a gap,
// whatever another decoder builds meanwhile.
TEST_F(SFlowDecoderTest, EachDecoderNumbersItsOwnRecordsAcrossDatagrams) {
    SFlowDecoder first;
    SFlowDecoder second;
    const Decoded a = decode(datagram(5, {tcpSample(), tcpSample()}), false, &first);
    const Decoded b = decode(datagram(5, {tcpSample(), tcpSample(), tcpSample()}), false, &second);
    const Decoded c = decode(datagram(5, {tcpSample(), counterSample(), tcpSample()}), false, &first);
    ASSERT_EQ(a.second, 2u);
    ASSERT_EQ(b.second, 3u);
    ASSERT_EQ(c.second, 3u);
    EXPECT_EQ(be32(a.records[0], 16), 0u);
    EXPECT_EQ(be32(a.records[1], 16), 1u);
    EXPECT_EQ(be32(b.records[0], 16), 0u);
    EXPECT_EQ(be32(c.records[0], 16), 2u);
    EXPECT_EQ(be32(c.records[2], 16), 3u);  // the counter sample built no record
    EXPECT_EQ(first.flowSequence(), 4u);
    EXPECT_EQ(second.flowSequence(), 3u);
}

TEST_F(SFlowDecoderTest, PacketFieldsTable) {
    struct Case {
        const char* name;
        std::string sample;
        Flow expected;
    };
    const std::string a6 = v6addr(0x20, 1), b6 = v6addr(0x20, 2);
    const std::string hopByHop = Bytes().u8(6).u8(0).zeros(6).str();
    const Case cases[] = {
        {"802.1Q TCP: octets are frame - stripped - 18",
         flowSample({headerRecord(1, 1000, 4, ethernet(0x0800, ipv4(6, A, B, tcp(40000, 443, 0x1B)), 42))}),
         {"10.1.2.3", "10.4.5.6", "0.0.0.0", 3, 4, 1000 - 4 - 18, 40000, 443, 0x1B, 6, 0, 0, 0, 0, 0, 100}},
        {"UDP: octets are the UDP length",
         flowSample({headerRecord(1, 1000, 4, ethernet(0x0800, ipv4(17, A, B, udp(5353, 53, 100), 0, 0x20)))}),
         {"10.1.2.3", "10.4.5.6", "0.0.0.0", 3, 4, 108, 5353, 53, 0, 17, 0x20, 0, 0, 0, 0, 100}},
        {"ICMP echo request: type and code as ports",
         flowSample({headerRecord(1, 98, 0, ethernet(0x0800, ipv4(1, A, B, icmp(8, 0))))}),
         {"10.1.2.3", "10.4.5.6", "0.0.0.0", 3, 4, 98 - 14, 8, 0, 0, 1, 0, 0, 0, 0, 0, 100}},
        {"ICMP destination unreachable",
         flowSample({headerRecord(1, 98, 0, ethernet(0x0800, ipv4(1, A, B, icmp(3, 1))))}),
         {"10.1.2.3", "10.4.5.6", "0.0.0.0", 3, 4, 98 - 14, 3, 1, 0, 1, 0, 0, 0, 0, 0, 100}},
        {"IPv6 with hop-by-hop before TCP: first four address bytes, frame - stripped",
         flowSample({headerRecord(1, 500, 4, ethernet(0x86DD, ipv6(0, a6, b6, hopByHop + tcp(1234, 22, 0x10), 0xB8)))}),
         {"32.13.184.0", "32.13.184.0", "0.0.0.0", 3, 4, 496, 1234, 22, 0x10, 6, 0xB8, 0, 0, 0, 0, 100}},
        {"raw IPv4 header protocol (11) with 20 bytes only: no ports",
         flowSample({headerRecord(11, 60, 0, ipv4(6, A, B, ""))}),
         {"10.1.2.3", "10.4.5.6", "0.0.0.0", 3, 4, 60, 0, 0, 0, 6, 0, 0, 0, 0, 0, 100}},
        {"802.3 SNAP with a zero OUI",
         flowSample({headerRecord(1, 200, 0, snap(0, 0x0800, ipv4(17, A, B, udp(1, 2, 0))))}),
         {"10.1.2.3", "10.4.5.6", "0.0.0.0", 3, 4, 8, 1, 2, 0, 17, 0, 0, 0, 0, 0, 100}},
        {"802.3 SNAP with a vendor OUI: nothing found",
         flowSample({headerRecord(1, 200, 0, snap(0x00000C, 0x0800, ipv4(17, A, B, udp(1, 2, 0))))}),
         {"0.0.0.0", "0.0.0.0", "0.0.0.0", 3, 4, 200, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100}},
        {"stacked tags (0x88A8 then 0x8100): nothing found",
         flowSample({headerRecord(1, 200, 0,
                                  sflow::kMacs + Bytes().u16(0x88A8).u16(5).u16(0x8100).u16(6).u16(0x0800).str() +
                                      ipv4(6, A, B, tcp(1, 2, 2)))}),
         {"0.0.0.0", "0.0.0.0", "0.0.0.0", 3, 4, 200, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100}},
        {"sampled IPv4 after the header record replaces its fields",
         flowSample({headerRecord(1, 1000, 4, ethernet(0x0800, ipv4(6, A, B, tcp(40000, 443, 0x12)))),
                     ipv4Record(700, 17, ip4(192, 168, 1, 1), ip4(192, 168, 1, 2), 123, 123, 0xFF, 8)}),
         {"192.168.1.1", "192.168.1.2", "0.0.0.0", 3, 4, 700 - 4 - 14, 123, 123, 0x12, 17, 8, 0, 0, 0, 0, 100}},
        {"unknown flow record skipped by its length",
         flowSample({element(4242, std::string(12, 'x')), ipv4Record(64, 6, A, B, 1, 2, 2, 0)}),
         {"10.1.2.3", "10.4.5.6", "0.0.0.0", 3, 4, 64, 1, 2, 2, 6, 0, 0, 0, 0, 0, 100}},
        {"extended records only: a record with zero packet fields",
         flowSample({element(1001, Bytes().u32(1).u32(0).u32(2).u32(0).str())}),
         {"0.0.0.0", "0.0.0.0", "0.0.0.0", 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100}},
        {"router and gateway; values above 16 bits truncated, the rate kept whole",
         flowSample({ipv4Record(64, 6, A, B, 1, 2, 2, 0), routerRecord(ip4(10, 0, 0, 1), 24, 16),
                     gatewayRecord(70000, {65001, 65002, 131072 + 7})},
                    {200000, 65536 + 9, 65536 + 10, true}),
         {"10.1.2.3", "10.4.5.6", "10.0.0.1", 9, 10, 64, 1, 2, 2, 6, 0, 70000 & 0xFFFF, 7, 24, 16, 200000}},
        {"gateway with no AS path: destination AS 0",
         flowSample({ipv4Record(64, 6, A, B, 1, 2, 2, 0), gatewayRecord(64512, {})}),
         {"10.1.2.3", "10.4.5.6", "0.0.0.0", 3, 4, 64, 1, 2, 2, 6, 0, 64512, 0, 0, 0, 100}},
    };
    for (const Case& c : cases) {
        Decoded d = decode(datagram(5, {c.sample}));
        ASSERT_EQ(d.second, 1u) << c.name << "\n" << d.errors;
        const Flow f = flowOf(d.records[0]);
        const Flow& e = c.expected;
        EXPECT_EQ(d.records[0].version(), 5u) << c.name;
        EXPECT_EQ(f.src, e.src) << c.name;
        EXPECT_EQ(f.dst, e.dst) << c.name;
        EXPECT_EQ(f.nexthop, e.nexthop) << c.name;
        EXPECT_EQ(f.input, e.input) << c.name;
        EXPECT_EQ(f.output, e.output) << c.name;
        EXPECT_EQ(f.octets, e.octets) << c.name;
        EXPECT_EQ(f.sport, e.sport) << c.name;
        EXPECT_EQ(f.dport, e.dport) << c.name;
        EXPECT_EQ(f.flags, e.flags) << c.name;
        EXPECT_EQ(f.prot, e.prot) << c.name;
        EXPECT_EQ(f.tos, e.tos) << c.name;
        EXPECT_EQ(f.srcAs, e.srcAs) << c.name;
        EXPECT_EQ(f.dstAs, e.dstAs) << c.name;
        EXPECT_EQ(f.srcMask, e.srcMask) << c.name;
        EXPECT_EQ(f.dstMask, e.dstMask) << c.name;
        EXPECT_EQ(f.multiplier, e.multiplier) << c.name;
        EXPECT_EQ(d.errors, "") << c.name;
    }
}

TEST_F(SFlowDecoderTest, FragmentWithAnOffsetGivesNoRecord) {
    Decoded d = decode(datagram(
        5, {flowSample({headerRecord(1, 600, 0, ethernet(0x0800, ipv4(17, A, B, udp(1, 2, 50), 185)))}), tcpSample()}));
    ASSERT_EQ(d.second, 2u);
    EXPECT_TRUE(allZero(d.records[0]));
    EXPECT_TRUE(d.records[1].usable());
}

TEST_F(SFlowDecoderTest, VersionTwoAndFourSamples) {
    for (uint32_t version : {2u, 4u}) {
        // Sampled header (no stripped count) with router and gateway records.
        Bytes header;
        const std::string packet = ethernet(0x0800, ipv4(6, A, B, tcp(5000, 80, 0x02)));
        header.u32(1).u32(900).u32(uint32_t(packet.size())).raw(pad4(packet));
        Bytes gateway;
        if (version == 4) {
            gateway.u32(65000).u32(64600).u32(65010).u32(1).u32(2).u32(2).u32(65020).u32(64700).u32(0).u32(50);
        } else {
            gateway.u32(65000).u32(64600).u32(65010).u32(2).u32(65020).u32(64700);
        }
        Bytes flow;
        flow.u32(1).u32(1).u32(7).u32(512).u32(1000).u32(0).u32(11).u32(12).u32(1).raw(header.str());
        flow.u32(2).u32(2).u32(1).raw(ip4(10, 0, 0, 1)).u32(8).u32(30).u32(3).raw(gateway.str());
        // A sampled IPv4 packet and a v2/v4 counter sample of generic and
        // Ethernet counters.
        Bytes ipv4Flow;
        ipv4Flow.u32(1).u32(2).u32(7).u32(64).u32(1000).u32(0).u32(1).u32(2).u32(2);
        ipv4Flow.u32(84).u32(1).raw(A).raw(B).u32(8).u32(0).u32(0).u32(0).u32(0);
        Bytes counters;
        counters.u32(2).u32(3).u32(7).u32(20).u32(2).zeros(88 + 52);
        Decoded d = decode(datagram(version, {flow.str(), counters.str(), ipv4Flow.str()}));
        ASSERT_EQ(d.second, 3u) << version << d.errors;
        Flow f = flowOf(d.records[0]);
        EXPECT_EQ(f.src, "10.1.2.3");
        EXPECT_EQ(f.sport, 5000u);
        EXPECT_EQ(f.dport, 80u);
        EXPECT_EQ(f.flags, 2u);
        EXPECT_EQ(f.octets, 900u - 14);  // no stripped count before version 5
        EXPECT_EQ(f.input, 11u);
        EXPECT_EQ(f.output, 12u);
        EXPECT_EQ(f.nexthop, "10.0.0.1");
        EXPECT_EQ(f.srcMask, 8u);
        EXPECT_EQ(f.dstMask, 30u);
        EXPECT_EQ(f.srcAs, 64600u);
        EXPECT_EQ(f.dstAs, 64700u);
        EXPECT_EQ(f.multiplier, 512u);
        EXPECT_TRUE(allZero(d.records[1]));
        f = flowOf(d.records[2]);
        EXPECT_EQ(f.prot, 1u);
        EXPECT_EQ(f.sport, 8u);
        EXPECT_EQ(f.octets, 84u);
    }
}

TEST_F(SFlowDecoderTest, CounterRecordsOfBothHostCpuSizesAreAccepted) {
    for (size_t bytes : {68u, 80u}) {
        Bytes body;
        body.u32(3).u32(7).u32(1).raw(element(2003, std::string(bytes, '\0')));
        Decoded d = decode(datagram(5, {element(2, body.str()), tcpSample()}));
        EXPECT_EQ(d.second, 2u) << bytes << d.errors;
    }
}

// Each bad datagram: the pass that fails, its code and the lines before it.
TEST_F(SFlowDecoderTest, BadDatagramsAreAbandonedWithTheirReport) {
    const std::string longerRecord = [] {
        std::string r = ipv4Record(64, 6, A, B, 1, 2, 2, 0);
        return element(3, r.substr(8) + std::string(4, '\0'));
    }();
    Bytes endless;
    endless.u32(5).u32(1).raw(ip4(1, 2, 3, 4)).u32(0).u32(1).u32(2).u32(1).u32(1).u32(0xFFFFFFF0);
    struct Case {
        const char* name;
        std::string bytes;
        uint32_t first;  // what the header pass returns
        std::vector<std::string> lines;
    } cases[] = {
        {"version 3", datagram(3, {tcpSample()}), 0,
         {"unexpected datagram version number (source IP = 127.0.0.9)\n00-00-00-03-<*>-00", "caught exception: 2\n"}},
        {"5 samples counted, 2 held", datagram(5, {tcpSample(), tcpSample()}, 5), 5,
         {"unexpected end of datagram after sample 2 of 5\n", "caught exception: 1\n"}},
        {"sample count 2^32-1", datagram(5, {tcpSample()}, 0xFFFFFFFF), 0,
         {"number of samples exceeds the datagram (source IP = 127.0.0.9)\n", "caught exception: 2\n"}},
        {"flow record 4 bytes longer than its structure", datagram(5, {flowSample({longerRecord})}), 1,
         {"flow_sample_element length error (expected 36, found 32)\n", "caught exception: 3\n"}},
        {"flow sample length off by 4", datagram(5, {flowSample({ipv4Record(64, 6, A, B, 1, 2, 2, 0)}, {100, 3, 4, false, 4})}),
         1, {"flow_sample length error", "caught exception: "}},
        {"sample fields past the end", endless.str(), 1, {"caught exception: 1\n"}},
        {"unknown header protocol", datagram(5, {flowSample({headerRecord(42, 60, 0, ipv4(6, A, B, ""))})}), 1,
         {"undefined headerProtocol = 42\n", "caught exception: 2\n"}},
        {"unknown address type", Bytes().u32(5).u32(7).zeros(40).str(), 0,
         {"unknown address type = 7\n", "caught exception: 1\n"}},
        {"v4 unknown sample type", datagram(4, {Bytes().u32(9).zeros(12).str()}), 1,
         {"unexpected sample type (source IP", "caught exception: 2\n"}},
        {"v2 unknown packet data tag", datagram(2, {Bytes().u32(1).zeros(28).u32(9).zeros(8).str()}), 1,
         {"unexpected packet_data_tag", "caught exception: 2\n"}},
        {"v4 unknown extended tag",
         datagram(4, {Bytes().u32(1).zeros(28).u32(2).u32(64).u32(6).raw(A).raw(B).zeros(16).u32(1).u32(9).str()}), 1,
         {"unrecognized extended data tag", "caught exception: 2\n"}},
        {"v2 unknown counter version", datagram(2, {Bytes().u32(2).zeros(12).u32(9).zeros(88).str()}), 1,
         {"unknown stats version", "caught exception: 2\n"}},
        {"enterprise 4300 metric of an unknown value type",
         datagram(5, {element(4300 * 4096 + 1002, Bytes().u32(4).raw("src1").u32(1).u32(4).raw("name").u32(99).str())}),
         1, {"caught exception: 2\n"}},
    };
    for (const Case& c : cases) {
        Decoded d = decode(c.bytes);
        EXPECT_EQ(d.first, c.first) << c.name;
        EXPECT_EQ(d.second, 0u) << c.name;
        size_t at = 0;
        for (const std::string& line : c.lines) {
            size_t found = d.errors.find(line, at);
            EXPECT_NE(found, std::string::npos) << c.name << ": no \"" << line << "\" in\n" << d.errors;
            if (found != std::string::npos) at = found + line.size();
        }
        // Reports only when asked for.
        EXPECT_EQ(decode(c.bytes, true).errors, "") << c.name;
    }
}

TEST_F(SFlowDecoderTest, RecordsBeforeAnAbandonedSampleAreKept) {
    Decoded d = decode(datagram(5, {tcpSample(), tcpSample()}, 5));
    ASSERT_EQ(d.first, 5u);
    EXPECT_EQ(d.second, 0u);
    EXPECT_TRUE(d.records[0].usable());
    EXPECT_TRUE(d.records[1].usable());
    EXPECT_TRUE(allZero(d.records[2]));
}

TEST_F(SFlowDecoderTest, EnterpriseSamplesAndUnknownSampleTypesKeepStep) {
    const std::string metric =
        element(4300 * 4096 + 1002,
                Bytes().u32(4).raw("src1").u32(2).u32(4).raw("load").u32(2).u32(0).u32(7).u32(1).raw("a").zeros(3).u32(0).u32(1).raw("b").zeros(3).str());
    const std::string rtflow =
        element(4300 * 4096 + 1003, Bytes().u32(0).u32(10).u32(20).u32(1).u32(2).raw("ip").zeros(2).u32(2).raw(A).str());
    Decoded d = decode(datagram(5, {metric, element(77 * 4096 + 5, std::string(20, 'z')), rtflow, tcpSample()}));
    ASSERT_EQ(d.second, 4u) << d.errors;
    EXPECT_TRUE(d.records[3].usable());
}

// Every prefix and every single-byte change of the fixtures decodes to a
// result, inside the buffer (the sanitizers watch the reads).
TEST_F(SFlowDecoderTest, TruncatedAndMutatedFixturesNeverReadOutside) {
    const std::vector<std::string> fixtures = {
        datagram(5, {tcpSample(), counterSample(), tcpSample(100000)}),
        datagram(5, {flowSample({headerRecord(1, 500, 4, ethernet(0x86DD, ipv6(0, v6addr(1, 1), v6addr(1, 2),
                                                                                Bytes().u8(43).u8(0).zeros(6).u8(6).u8(3).zeros(30).str() + tcp(1, 2, 3))))},
                                {10, 1, 2, true})}),
        datagram(4, {Bytes().u32(1).zeros(28).u32(2).u32(64).u32(6).raw(A).raw(B).zeros(16).u32(1).u32(2).u32(1).raw(A).u32(1).u32(2).str()}),
    };
    for (const std::string& f : fixtures) {
        for (size_t n = 0; n <= f.size(); ++n) {
            std::string cut(f.data(), n);  // its own allocation: ASan sees its end
            Decoded d = decode(cut, true);
            EXPECT_TRUE(d.second == 0 || d.second == d.first);
        }
        for (size_t i = 0; i < f.size(); ++i) {
            for (uint8_t v : {uint8_t(0), uint8_t(0xFF), uint8_t(0x7F)}) {
                std::string m = f;
                m[i] = char(v);
                Decoded d = decode(m, true);
                EXPECT_TRUE(d.second == 0 || d.second == d.first);
                EXPECT_LE(d.first, m.size() / 8);
            }
        }
    }
}

// The header decoding on its own: where it finds the IP header, and what it
// leaves alone.
TEST(SFlowSampledHeaderTest, HeaderKindsTable) {
    const std::string A4 = ip4(10, 1, 2, 3), B4 = ip4(10, 4, 5, 6);
    const std::string routing = Bytes().u8(17).u8(1).zeros(14).str();  // 16 bytes
    struct Case {
        const char* name;
        uint32_t protocol;
        std::string header;
        bool ipv4, ipv6;
        uint32_t offset, vlan, sport, udpLength, fragment;
    } cases[] = {
        {"one 802.1Q tag", 1, ethernet(0x0800, ipv4(6, A4, B4, tcp(1, 2, 2)), 300), true, false, 18, 300, 1, 0, 0},
        {"19-byte Ethernet header", 1, ethernet(0x0800, std::string("\x45\0\0\0\0", 5)), false, false, 0, 0, 0, 0, 0},
        {"SNAP zero OUI", 1, snap(0, 0x0800, ipv4(17, A4, B4, udp(7, 8, 2))), true, false, 22, 0, 7, 10, 0},
        {"802.2 IP", 1, sflow::kMacs + Bytes().u16(40).u8(6).u8(6).u8(3).str() + ipv4(17, A4, B4, udp(9, 9, 0)), true,
         false, 17, 0, 9, 8, 0},
        {"IPX", 1, sflow::kMacs + Bytes().u16(0x0600).u16(0xFFFF).u16(40).zeros(20).str(), false, false, 0, 0, 0, 0, 0},
        {"IPv4 fragment 185", 11, ipv4(17, A4, B4, udp(1, 2, 0), 185), true, false, 0, 0, 0, 0, 185},
        {"IPv4 header of 20 bytes", 11, ipv4(6, A4, B4, ""), true, false, 0, 0, 0, 0, 0},
        {"TCP cut before its flags", 11, ipv4(6, A4, B4, tcp(5, 6, 0x3F).substr(0, 10)), true, false, 0, 0, 5, 0, 0},
        {"IPv6 routing header", 12, ipv6(43, v6addr(1, 1), v6addr(1, 2), routing + udp(53, 54, 4)), false, true, 0, 0,
         53, 12, 0},
        {"IPv6 chain past the end", 12, ipv6(0, v6addr(1, 1), v6addr(1, 2), Bytes().u8(6).u8(9).zeros(6).str()), false,
         true, 0, 0, 0, 0, 0},
        {"802.11 management frame", 15, std::string(30, '\0'), false, false, 0, 0, 0, 0, 0},
        {"802.11 data frame", 15, std::string("\x08\x00", 2) + std::string(28, '\x01'), false, false, 0, 0, 0, 0, 0},
        {"MPLS (not decoded)", 3, std::string(40, '\x45'), false, false, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SFlowSample s;
        s.headerProtocol = c.protocol;
        std::string bytes = c.header;
        ASSERT_TRUE(decodeSampledHeader(s, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) << c.name;
        EXPECT_EQ(s.gotIpv4, c.ipv4) << c.name;
        EXPECT_EQ(s.gotIpv6, c.ipv6) << c.name;
        EXPECT_EQ(c.ipv4 ? s.ipv4Offset : s.ipv6Offset, c.offset) << c.name;
        EXPECT_EQ(s.inputVlan, c.vlan) << c.name;
        EXPECT_EQ(s.sourcePort, c.sport) << c.name;
        EXPECT_EQ(s.udpLength, c.udpLength) << c.name;
        EXPECT_EQ(s.fragmentOffset, c.fragment) << c.name;
    }
    SFlowSample undefined;
    undefined.headerProtocol = 18;
    EXPECT_FALSE(decodeSampledHeader(undefined, nullptr, 0));
    undefined.headerProtocol = 0;
    EXPECT_FALSE(decodeSampledHeader(undefined, nullptr, 0));
}

TEST(SFlowSampledHeaderTest, TcpFlagsNeedTheWholeFlagsByte) {
    SFlowSample s;
    s.headerProtocol = 11;
    const std::string full = ipv4(6, ip4(1, 1, 1, 1), ip4(2, 2, 2, 2), tcp(5, 6, 0x3F));
    ASSERT_TRUE(decodeSampledHeader(s, reinterpret_cast<const uint8_t*>(full.data()), full.size()));
    EXPECT_EQ(s.tcpFlags, 0x3Fu);
    SFlowSample cut;
    cut.headerProtocol = 11;
    const std::string part = full.substr(0, 20 + 13);
    ASSERT_TRUE(decodeSampledHeader(cut, reinterpret_cast<const uint8_t*>(part.data()), part.size()));
    EXPECT_EQ(cut.sourcePort, 5u);
    EXPECT_EQ(cut.tcpFlags, 0u);
}

}  // namespace

namespace {

// Ethernet, IPv4 and UDP around `payload`, from 127.0.0.1:40000 to `port`.
std::string udpFrame(const std::string& payload, uint16_t port) {
    Bytes b;
    b.raw(std::string(12, '\x02')).u16(0x0800);
    b.u8(0x45).u8(0).u16(uint32_t(28 + payload.size())).u16(0).u16(0).u8(64).u8(17).u16(0);
    b.raw(ip4(127, 0, 0, 1)).raw(ip4(127, 0, 0, 1));
    b.u16(40000).u16(port).u16(uint32_t(8 + payload.size())).u16(0).raw(payload);
    return b.str();
}

void writePcap(const std::string& path, const std::vector<std::string>& frames) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    u32(0xa1b2c3d4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(65535);
    u32(1);
    uint32_t t = 1700000000;
    for (const std::string& f : frames) {
        u32(t++);
        u32(0);
        u32(uint32_t(f.size()));
        u32(uint32_t(f.size()));
        out.write(f.data(), std::streamsize(f.size()));
    }
}

std::vector<std::string> split(const std::string& text, char at) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, at)) parts.push_back(part);
    if (!text.empty() && text.back() == at) parts.push_back("");
    return parts;
}

std::string lastOf(const std::string& field) {
    auto parts = split(field, ',');
    return parts.empty() ? "" : parts.back();
}

uint64_t number(const std::string& text) { return text.empty() ? 0 : std::stoull(text, nullptr, 0); }

std::string firstFourOfIpv6(const std::string& text) {
    in6_addr a{};
    if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return "?";
    return std::to_string(a.s6_addr[0]) + "." + std::to_string(a.s6_addr[1]) + "." + std::to_string(a.s6_addr[2]) + "." +
           std::to_string(a.s6_addr[3]);
}

// tshark reads each fixture datagram as sFlow and the record built from it
// as NetFlow v5; the record's fields must be what tshark found in the
// sampled packet.
TEST_F(SFlowDecoderTest, TsharkReadsTheRecordsAsTheSampledPackets) {
    if (!std::filesystem::exists("/usr/bin/tshark")) GTEST_SKIP() << "tshark missing (scripts/install-deps.sh)";
    const std::string a6 = v6addr(0x20, 1), b6 = v6addr(0x30, 2);
    const std::string hopByHop = Bytes().u8(6).u8(0).zeros(6).str();
    const std::string v2Packet = ethernet(0x0800, ipv4(6, A, B, tcp(5000, 80, 0x18)));
    const std::string v4Packet = ethernet(0x0800, ipv4(17, B, A, udp(123, 123, 48), 0, 0x10), 7);
    struct Fixture {
        std::string datagram;
        uint32_t offset;  // of the IP header in the sampled header
    } fixtures[] = {
        {datagram(5, {flowSample({headerRecord(1, 1000, 4, ethernet(0x0800, ipv4(6, A, B, tcp(40000, 443, 0x1B), 0, 0x28), 42))})}), 18},
        {datagram(5, {flowSample({headerRecord(1, 300, 4, ethernet(0x0800, ipv4(17, A, B, udp(5353, 53, 100))))})}), 14},
        {datagram(5, {flowSample({headerRecord(1, 98, 4, ethernet(0x0800, ipv4(1, A, B, icmp(3, 1))))})}), 14},
        {datagram(5, {flowSample({headerRecord(1, 500, 4, ethernet(0x86DD, ipv6(0, a6, b6, hopByHop + tcp(1234, 22, 0x10))))})}), 14},
        {datagram(2, {Bytes().u32(1).u32(1).u32(7).u32(10).u32(100).u32(0).u32(1).u32(2).u32(1).u32(1).u32(600)
                           .u32(uint32_t(v2Packet.size())).raw(pad4(v2Packet)).u32(0).str()}), 14},
        {datagram(4, {Bytes().u32(1).u32(1).u32(7).u32(10).u32(100).u32(0).u32(1).u32(2).u32(1).u32(1).u32(200)
                           .u32(uint32_t(v4Packet.size())).raw(pad4(v4Packet)).u32(0).str()}), 18},
    };
    std::vector<std::string> frames;
    std::vector<NetFlowV5Record> records;
    for (const Fixture& f : fixtures) {
        Decoded d = decode(f.datagram);
        ASSERT_EQ(d.second, 1u) << d.errors;
        ASSERT_TRUE(d.records[0].usable());
        records.push_back(d.records[0]);
        frames.push_back(udpFrame(f.datagram, 6343));
        frames.push_back(udpFrame(std::string(reinterpret_cast<const char*>(d.records[0].bytes), 72), 2055));
    }
    const std::string pcap = ::testing::TempDir() + "sflow-tshark-" + std::to_string(getpid()) + ".pcap";
    writePcap(pcap, frames);
    const char* fields[] = {"ip.src",      "ip.dst",         "ipv6.src",       "ipv6.dst",       "ip.proto",
                            "ipv6.nxt",    "tcp.srcport",    "tcp.dstport",    "tcp.flags",      "udp.srcport",
                            "udp.dstport", "udp.length",     "icmp.type",      "icmp.code",      "ip.dsfield",
                            "sflow_245.header.frame_length", "sflow_245.header.payload_stripped", "cflow.srcaddr",
                            "cflow.dstaddr", "cflow.srcport", "cflow.dstport", "cflow.protocol", "cflow.tcpflags",
                            "cflow.octets", "cflow.packets", "cflow.version", "ipv6.hopopts.nxt"};
    std::string command = "/usr/bin/tshark -r " + pcap +
                          " -d udp.port==2055,cflow -d udp.port==6343,sflow -T fields -E separator='|' -E occurrence=a";
    for (const char* f : fields) command += std::string(" -e ") + f;
    command += " 2>/dev/null";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        pclose(pipe);
    }
    std::remove(pcap.c_str());
    auto lines = split(output, '\n');
    ASSERT_GE(lines.size(), 2 * std::size(fixtures)) << output;
    auto column = [&](const std::vector<std::string>& row, const char* name) {
        for (size_t i = 0; i < std::size(fields); ++i)
            if (std::string(fields[i]) == name) return i < row.size() ? row[i] : std::string();
        return std::string();
    };
    for (size_t i = 0; i < std::size(fixtures); ++i) {
        const auto s = split(lines[2 * i], '|');
        const auto v5 = split(lines[2 * i + 1], '|');
        const std::string name = "fixture " + std::to_string(i);
        ASSERT_EQ(column(v5, "cflow.version"), "5") << name << "\n" << lines[2 * i + 1];
        EXPECT_EQ(column(v5, "cflow.packets"), "1") << name;
        // Addresses: the inner packet's (the outer are 127.0.0.1).
        const bool v6 = !column(s, "ipv6.src").empty();
        const std::string src = v6 ? firstFourOfIpv6(column(s, "ipv6.src")) : lastOf(column(s, "ip.src"));
        const std::string dst = v6 ? firstFourOfIpv6(column(s, "ipv6.dst")) : lastOf(column(s, "ip.dst"));
        EXPECT_EQ(lastOf(column(v5, "cflow.srcaddr")), src) << name;
        EXPECT_EQ(lastOf(column(v5, "cflow.dstaddr")), dst) << name;
        // Behind IPv6 extension headers, the last one's next header.
        const std::string hop = column(s, "ipv6.hopopts.nxt");
        const uint64_t protocol =
            number(v6 ? (hop.empty() ? column(s, "ipv6.nxt") : hop) : lastOf(column(s, "ip.proto")));
        EXPECT_EQ(number(column(v5, "cflow.protocol")), protocol) << name;
        // The outer UDP comes first; a second occurrence is the sampled one.
        const auto udpSources = split(column(s, "udp.srcport"), ',');
        const auto udpDestinations = split(column(s, "udp.dstport"), ',');
        const auto udpLengths = split(column(s, "udp.length"), ',');
        uint64_t sport = 0, dport = 0, octets = 0;
        if (protocol == 6) {
            sport = number(column(s, "tcp.srcport"));
            dport = number(column(s, "tcp.dstport"));
            EXPECT_EQ(number(column(v5, "cflow.tcpflags")), number(column(s, "tcp.flags")) & 0xFF) << name;
        } else if (protocol == 17) {
            ASSERT_EQ(udpSources.size(), 2u) << name;
            sport = number(udpSources[1]);
            dport = number(udpDestinations[1]);
            octets = number(udpLengths[1]);
        } else if (protocol == 1) {
            sport = number(column(s, "icmp.type"));
            dport = number(column(s, "icmp.code"));
        }
        if (octets == 0) {
            const uint64_t stripped = number(column(s, "sflow_245.header.payload_stripped"));
            octets = number(column(s, "sflow_245.header.frame_length")) - stripped - (v6 ? 0 : fixtures[i].offset);
        }
        EXPECT_EQ(number(column(v5, "cflow.srcport")), sport) << name;
        EXPECT_EQ(number(column(v5, "cflow.dstport")), dport) << name;
        EXPECT_EQ(number(column(v5, "cflow.octets")), octets) << name;
        if (!v6) {
            EXPECT_EQ(records[i].bytes[63], number(lastOf(column(s, "ip.dsfield")))) << name;
        }
    }
}

}  // namespace
