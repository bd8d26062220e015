// Which hosts a discovery request covers, and the refusals of requests that
// cannot be ranged.

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "scan/ScanTestSupport.h"

namespace {

std::vector<uint32_t> hostsOf(const NmapScan& scan) {
    ScanRange range(scan);
    return std::vector<uint32_t>(range.begin(), range.end());
}

struct RangeCase {
    const char* name;
    const char* subnet;
    int mask;
    int original;
    const char* excludeStart;  // nullptr: no exclusion
    const char* excludeEnd;
    size_t count;
    const char* first;
    const char* last;
};

class ScanRangeHosts : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ScanRangeHosts, CoversTheExpectedAddresses) {
    const RangeCase& c = GetParam();
    NmapScan scan = discovery(c.subnet, c.mask, c.original);
    if (c.excludeStart != nullptr) exclude(scan, c.excludeStart, c.excludeEnd);
    std::vector<uint32_t> hosts = hostsOf(scan);
    ASSERT_EQ(hosts.size(), c.count);
    if (c.count == 0) return;
    EXPECT_EQ(ipv4Text(hosts.front()), c.first);
    EXPECT_EQ(ipv4Text(hosts.back()), c.last);
    EXPECT_TRUE(std::is_sorted(hosts.begin(), hosts.end()));
    ScanRange range(scan);
    for (uint32_t host : hosts) EXPECT_TRUE(range.contains(host)) << ipv4Text(host);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScanRangeHosts,
    ::testing::Values(
        RangeCase{"Slash24", "10.0.0.0", 24, 24, nullptr, nullptr, 254, "10.0.0.1", "10.0.0.254"},
        RangeCase{"HostBitsCleared", "10.0.0.77", 24, 24, nullptr, nullptr, 254, "10.0.0.1", "10.0.0.254"},
        RangeCase{"InsideOriginal16", "10.1.5.0", 24, 16, nullptr, nullptr, 256, "10.1.5.0", "10.1.5.255"},
        RangeCase{"FirstOfOriginal16", "10.1.0.0", 24, 16, nullptr, nullptr, 255, "10.1.0.1", "10.1.0.255"},
        RangeCase{"Slash26InOriginal24", "192.168.1.0", 26, 24, nullptr, nullptr, 63, "192.168.1.1", "192.168.1.63"},
        RangeCase{"LastSlash26InOriginal24", "192.168.1.192", 26, 24, nullptr, nullptr, 63, "192.168.1.192",
                  "192.168.1.254"},
        RangeCase{"Slash31", "10.0.0.4", 31, 31, nullptr, nullptr, 2, "10.0.0.4", "10.0.0.5"},
        RangeCase{"Slash32IsAlwaysAHost", "10.0.0.0", 32, 24, nullptr, nullptr, 1, "10.0.0.0", "10.0.0.0"},
        RangeCase{"ExclusionBoundsIncluded", "10.0.0.0", 24, 24, "10.0.0.10", "10.0.0.20", 243, "10.0.0.1",
                  "10.0.0.254"},
        RangeCase{"ReversedExclusionIsEmpty", "10.0.0.0", 24, 24, "10.0.0.20", "10.0.0.10", 254, "10.0.0.1",
                  "10.0.0.254"},
        RangeCase{"AllExcluded", "10.0.0.0", 24, 24, "10.0.0.0", "10.0.0.255", 0, "", ""},
        RangeCase{"MaskZeroIsOneAddress", "10.0.0.5", 0, 24, nullptr, nullptr, 1, "10.0.0.5", "10.0.0.5"},
        RangeCase{"MaskZeroOriginalZero", "10.0.0.5", 0, 0, nullptr, nullptr, 0, "", ""},
        RangeCase{"NegativeMaskCountsAsLong", "10.0.0.4", -1, 24, nullptr, nullptr, 2, "10.0.0.4", "10.0.0.5"},
        RangeCase{"WrapsAtTheTop", "255.255.255.0", 24, 24, nullptr, nullptr, 254, "255.255.255.1",
                  "255.255.255.254"},
        RangeCase{"TopSlash32", "255.255.255.255", 32, 32, nullptr, nullptr, 1, "255.255.255.255",
                  "255.255.255.255"}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST(ScanRange, ContainsHonoursBlockNetworkAndBroadcast) {
    ScanRange range(discovery("10.0.0.0", 24, 24));
    EXPECT_FALSE(range.contains(ipv4("10.0.0.0")));
    EXPECT_FALSE(range.contains(ipv4("10.0.0.255")));
    EXPECT_FALSE(range.contains(ipv4("10.0.1.0")));
    EXPECT_FALSE(range.contains(ipv4("9.255.255.255")));
    EXPECT_TRUE(range.contains(ipv4("10.0.0.1")));

    // As the UDP listener and subnetNetwork build it: original prefix 0.
    NmapScan subnetOnly;
    *subnetOnly.mutable_subnet() = inetAddr("10.0.0.0", 24);
    ScanRange listener(subnetOnly);
    EXPECT_FALSE(listener.contains(ipv4("10.0.0.0")));
    EXPECT_TRUE(listener.contains(ipv4("10.0.0.255")));

    ScanRange top(discovery("255.255.255.0", 24, 24));
    EXPECT_TRUE(top.contains(ipv4("255.255.255.7")));
    EXPECT_FALSE(top.contains(ipv4("255.255.254.7")));
}

// The host rule read literally: every address of the block against every pair.
std::vector<uint32_t> hostsByTheRule(uint32_t first, uint32_t size, uint32_t network, uint32_t broadcast,
                                     const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
    std::vector<uint32_t> hosts;
    for (uint32_t address = first; address - first < size; ++address) {
        bool excluded = address == network || address == broadcast;
        for (const auto& [start, end] : pairs) excluded = excluded || (start <= address && address <= end);
        if (!excluded) hosts.push_back(address);
        if (address == 0xFFFFFFFFu) break;
    }
    return hosts;
}

TEST(ScanRange, OverlappingAdjacentAndUnorderedExclusionsFollowTheHostRule) {
    std::mt19937 random(7);
    for (const char* subnet : {"10.0.0.0", "255.255.240.0"}) {
        uint32_t first = ipv4(subnet);
        for (int round = 0; round < 40; ++round) {
            NmapScan scan = discovery(subnet, 20, 22);
            std::vector<std::pair<uint32_t, uint32_t>> pairs;
            int count = static_cast<int>(random() % 12);
            for (int i = 0; i < count; ++i) {
                // Some pairs reach out of the block, some are reversed, some touch.
                uint32_t start = first - 64 + static_cast<uint32_t>(random() % 4300);
                uint32_t end = start + static_cast<uint32_t>(random() % 300) - 20;
                if (i % 3 == 2 && !pairs.empty()) start = pairs.back().second + 1;
                pairs.emplace_back(start, end);
                exclude(scan, ipv4Text(start).c_str(), ipv4Text(end).c_str());
            }
            ScanRange range(scan);
            std::vector<uint32_t> expected =
                hostsByTheRule(first, 4096, range.network(), range.broadcast(), pairs);
            ASSERT_EQ(hostsOf(scan), expected) << scan.ShortDebugString();
            for (uint32_t address = first - 2; address != first + 4098; ++address) {
                bool isHost = std::binary_search(expected.begin(), expected.end(), address);
                ASSERT_EQ(range.contains(address), isHost) << ipv4Text(address) << " " << scan.ShortDebugString();
            }
        }
    }
}

// A request excluding nearly all of a huge block is answered by leaping over
// the exclusion, not by stepping through two billion addresses.
TEST(ScanRange, LargeExclusionsAreLeaptOver) {
    NmapScan half = discovery("128.0.0.0", 1, 1);
    exclude(half, "128.0.0.0", "255.255.255.250");
    EXPECT_EQ(hostsOf(half), (std::vector<uint32_t>{ipv4("255.255.255.251"), ipv4("255.255.255.252"),
                                                     ipv4("255.255.255.253"), ipv4("255.255.255.254")}));

    NmapScan toTheTop = discovery("0.0.0.0", 1, 32);
    exclude(toTheTop, "0.0.0.3", "255.255.255.255");
    EXPECT_EQ(hostsOf(toTheTop), (std::vector<uint32_t>{1, 2}));

    NmapScan many = discovery("10.0.0.0", 8, 8);
    for (uint32_t i = 0; i < 50000; ++i) {
        uint32_t start = ipv4("10.0.0.0") + i * 335;
        exclude(many, ipv4Text(start).c_str(), ipv4Text(start + 334).c_str());
    }
    std::vector<uint32_t> left = hostsOf(many);
    EXPECT_EQ(left.size(), (1u << 24) - 50000u * 335u - 1u);
    EXPECT_EQ(left.front(), ipv4("10.0.0.0") + 50000u * 335u);
}

TEST(ScanRange, SubnetNetwork) {
    EXPECT_EQ(ipv4Text(subnetNetwork(inetAddr("192.168.7.200", 16))), "192.168.0.0");
    EXPECT_EQ(ipv4Text(subnetNetwork(inetAddr("192.168.7.200", 0))), "192.168.7.200");
    EXPECT_EQ(ipv4Text(subnetNetwork(inetAddr("192.168.7.200", 32))), "192.168.7.200");
}

TEST(ScanRange, RefusesWhatCannotBeRanged) {
    NmapScan mask33 = discovery("10.0.0.0", 33, 24);
    NmapScan ipv6 = discovery("10.0.0.0", 24, 24);
    ipv6.mutable_subnet()->set_addr(std::string(16, '\x01'));
    NmapScan unset;
    NmapScan hostnameOnly = discovery("10.0.0.0", 24, 24);
    hostnameOnly.mutable_subnet()->clear_addr();
    hostnameOnly.mutable_subnet()->set_hostname("router.local");
    NmapScan shortExclusion = discovery("10.0.0.0", 24, 24);
    exclude(shortExclusion, "10.0.0.10", "10.0.0.20");
    shortExclusion.mutable_excluded_ip_range(0)->mutable_end()->set_addr("\x0a\x00");
    NmapScan unsetExclusion = discovery("10.0.0.0", 24, 24);
    unsetExclusion.add_excluded_ip_range();

    for (const NmapScan* scan : {&mask33, &ipv6, &unset, &hostnameOnly, &shortExclusion, &unsetExclusion}) {
        try {
            ScanRange range(*scan);
            ADD_FAILURE() << "accepted " << scan->ShortDebugString();
        } catch (const ScanRange::Exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind("ScanRange: invalid scan: ", 0), 0u) << e.what();
        }
    }
    EXPECT_THROW(subnetNetwork(inetAddr("10.0.0.0", 40)), ScanRange::Exception);
}

TEST(ScanRange, BlockSizeOfLargeAndOddPrefixes) {
    EXPECT_EQ(ScanRange(discovery("10.0.0.0", 1, 1)).blockSize(), uint64_t{1} << 31);
    EXPECT_EQ(ScanRange(discovery("10.0.0.0", 16, 16)).blockSize(), 65536u);
    EXPECT_EQ(ScanRange(discovery("10.0.0.0", -31, 16)).blockSize(), uint64_t{1} << 31);
    EXPECT_EQ(ScanRange(discovery("10.0.0.0", -2147483647 - 1, 24)).blockSize(), 1u);
}

}  // namespace
