// The small syslog types: PRI parsing, severity filters, device records and
// their limiter, the unknown-address table and the address index. The port
// list is the shared one of tests/net.

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "actor/ActorTestSupport.h"
#include "agentlib/syslog/DeviceAddressIndex.h"
#include "agentlib/syslog/RavlinDevice.h"
#include "agentlib/syslog/SyslogFilter.h"
#include "agentlib/syslog/SyslogPriority.h"
#include "agentlib/syslog/UnknownDevices.h"
#include "agentlib/net/InetAddrText.h"

namespace {

// Cases are named by their `name` field.
struct ByName {
    template <class Info>
    std::string operator()(const Info& info) const {
        return info.param.name;
    }
};

InetAddr ipv4(int a, int b, int c, int d) {
    InetAddr address;
    address.set_addr(std::string{char(a), char(b), char(c), char(d)});
    return address;
}

struct PriorityCase {
    const char* name;
    std::string payload;
    int value;
    int severity;
};

const PriorityCase kPriorityCases[] = {
    {"plain", "<34>Oct 11 22:14:15 host su: x", 34, 2},
    {"leading_blank", " <34>text", 34, 2},
    {"blank_before_close", "<34 >", 34, 2},
    {"blank_after_open", "< 34>", 34, 2},
    {"plus_sign", "<+13>", 13, 5},
    {"zero", "<0>", 0, 0},
    {"no_upper_bound", "<999>", 999, 7},
    {"int_max", "<2147483647>", INT_MAX, 7},
    {"above_int", "<2147483648>", -1, -1},
    {"many_digits", "<" + std::string(5000, '9') + ">", -1, -1},
    {"negative", "<-1>", -1, -1},
    {"minus_zero", "<-0>", 0, 0},
    {"no_open", "34>", -1, -1},
    {"unterminated", "<34", -1, -1},
    {"other_close", "<34]", -1, -1},
    {"no_digits", "<>", -1, -1},
    {"sign_only", "<->", -1, -1},
    {"empty", "", -1, -1},
    {"nul_inside", std::string("<1\0>", 4), -1, -1},
    {"nul_after", std::string("<13>\0\0", 6), 13, 5},
    {"binary", std::string("\xff\xfe<1>", 5), -1, -1},
    {"rfc5424", "<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 - x", 165, 5},
};

class PriorityTest : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(PriorityTest, ReadsThePriAsFormattedInputWould) {
    const PriorityCase& c = GetParam();
    const SyslogPriority priority = parseSyslogPriority(c.payload);
    EXPECT_EQ(priority.value, c.value);
    EXPECT_EQ(priority.severity(), c.severity);
}

INSTANTIATE_TEST_SUITE_P(Payloads, PriorityTest, ::testing::ValuesIn(kPriorityCases), ByName());

TEST(PriorityPrint, ShowsValueAndSeverity) {
    std::ostringstream with, without;
    with << parseSyslogPriority("<34>");
    without << parseSyslogPriority("x");
    EXPECT_EQ(with.str(), "priority=34; severity=2");
    EXPECT_EQ(without.str(), "priority=-1; severity=-1");
}

TEST(SeverityFilter, MatchesTheBitsOfItsMaskAndNeverAMissingPri) {
    const syslog::SeverityFilter debugAndInfo(0xC0);
    for (int severity = 0; severity < 8; ++severity) {
        EXPECT_EQ(debugAndInfo.match(SyslogPriority{8 + severity}), severity >= 6) << severity;
    }
    EXPECT_FALSE(debugAndInfo.match(SyslogPriority{}));
    EXPECT_FALSE(syslog::SeverityFilter(0xFF).match(SyslogPriority{}));
    EXPECT_FALSE(syslog::SeverityFilter(0).match(SyslogPriority{7}));
    std::ostringstream text;
    syslog::SeverityFilter(128).print(text);
    EXPECT_EQ(text.str(), "severity=128");
}

TEST(SeverityFilter, FirstMatchingIsTheEarliestInListOrder) {
    auto errors = std::make_shared<syslog::SeverityFilter>(0x08);
    auto errorsToo = std::make_shared<syslog::SeverityFilter>(0x18);
    const std::vector<syslog::FilterPtr> filters = {errors, errorsToo};
    EXPECT_EQ(syslog::firstMatchingFilter(SyslogPriority{3}, filters), errors);
    EXPECT_EQ(syslog::firstMatchingFilter(SyslogPriority{4}, filters), errorsToo);
    EXPECT_EQ(syslog::firstMatchingFilter(SyslogPriority{5}, filters), nullptr);
    EXPECT_EQ(syslog::firstMatchingFilter(SyslogPriority{3}, {}), nullptr);
}

RavlinDeviceStatus status(int64_t id, std::vector<InetAddr> addresses, int approval = RavlinDeviceStatus::APPROVED) {
    RavlinDeviceStatus s;
    s.set_device_id(id);
    for (auto& a : addresses) *s.add_source_address() = a;
    s.set_status(static_cast<RavlinDeviceStatus::ApprovalStatus>(approval));
    return s;
}

// A filter of another kind: the device's joined severity mask must then
// give way to the filters themselves.
class OddPriorityFilter : public syslog::Filter {
public:
    bool match(SyslogPriority const& priority) const override { return priority.value % 2 == 1; }
    void print(std::ostream& out) const override { out << "odd"; }
};

// Whatever filters a device holds, its decision is what the first matching
// filter of its list says, for every priority and a missing one.
TEST(Device, FilteredOutAgreesWithTheFilterList) {
    const std::vector<std::vector<syslog::FilterPtr>> lists = {
        {},
        {std::make_shared<syslog::SeverityFilter>(0x00)},
        {std::make_shared<syslog::SeverityFilter>(0xC0)},
        {std::make_shared<syslog::SeverityFilter>(0x08), std::make_shared<syslog::SeverityFilter>(0x81)},
        {std::make_shared<syslog::SeverityFilter>(0x01), std::make_shared<OddPriorityFilter>()},
        {std::make_shared<OddPriorityFilter>()},
        {nullptr, std::make_shared<syslog::SeverityFilter>(0x10)},
    };
    for (size_t n = 0; n < lists.size(); ++n) {
        ravlin::Device device(1);
        for (const auto& filter : lists[n]) device.addFilter(filter);
        for (int value = -1; value < 200; ++value) {
            const SyslogPriority priority{value};
            EXPECT_EQ(device.filteredOut(priority), bool(syslog::firstMatchingFilter(priority, lists[n])))
                << "list " << n << ", priority " << value;
        }
    }
}

TEST(Device, PrintsAsTheReportShowsIt) {
    RavlinDeviceStatus s = status(7, {ipv4(192, 0, 2, 7)});
    s.mutable_severity_filter()->set_informational(true);
    s.mutable_severity_filter()->set_debug(true);
    s.mutable_rate_limiter()->set_max_packets_per_sec(5);
    ravlin::DevicePtr device = ravlin::makeDevice(s, 10);
    device->setLastMessage("<14>hello");
    std::ostringstream text;
    text << *device;
    EXPECT_EQ(text.str(),
              "Device: 7; approvalState = 1; ip addresses = { 192.0.2.7, }; filters = { severity=192, }; "
              "limiter = { tokens=50; size=50; refill=5}; lastMessage = <14>hello");
}

TEST(Device, ApprovalIsOnlyApproved) {
    for (int approval : {0, 1, 2, 99}) {
        EXPECT_EQ(ravlin::makeDevice(status(1, {}, approval), 10)->isApproved(), approval == 1) << approval;
    }
}

struct LimiterCase {
    const char* name;
    bool limited;
    uint32_t rate;
    int32_t multiplier;
    int32_t tokens, size, refill;
};

const LimiterCase kLimiterCases[] = {
    {"absent_is_unlimited", false, 0, 10, -1, -1, -1},
    {"zero_drops_all", true, 0, 10, 0, 0, 0},
    {"five_per_second", true, 5, 10, 50, 50, 5},
    {"above_int_is_unlimited", true, 2147483648u, 10, INT_MIN, INT_MIN, INT_MIN},
    {"huge_burst_is_clamped", true, 300000000, 10, INT_MAX, INT_MAX, 300000000},
    {"int_max_rate", true, 2147483647, 10, INT_MAX, INT_MAX, INT_MAX},
};

class LimiterTest : public ::testing::TestWithParam<LimiterCase> {};

TEST_P(LimiterTest, StartsFullWithTheBurstOfTheRate) {
    const LimiterCase& c = GetParam();
    RavlinDeviceStatus s = status(1, {});
    if (c.limited) s.mutable_rate_limiter()->set_max_packets_per_sec(c.rate);
    ravlin::DevicePtr device = ravlin::makeDevice(s, c.multiplier);
    EXPECT_EQ(device->limiter().tokens(), c.tokens);
    EXPECT_EQ(device->limiter().size(), c.size);
    EXPECT_EQ(device->limiter().refillRate(), c.refill);
}

INSTANTIATE_TEST_SUITE_P(Rates, LimiterTest, ::testing::ValuesIn(kLimiterCases), ByName());

TEST(Device, ResizingKeepsTokensAndClampsTheSize) {
    RavlinDeviceStatus s = status(1, {});
    s.mutable_rate_limiter()->set_max_packets_per_sec(300000000);
    ravlin::DevicePtr device = ravlin::makeDevice(s, 1);
    EXPECT_EQ(device->limiter().size(), 300000000);
    device->resizeLimiter(10);
    EXPECT_EQ(device->limiter().size(), INT_MAX);
    EXPECT_EQ(device->limiter().tokens(), 300000000);
}

// A bucket clock the test moves.
std::atomic<int64_t> g_nowNanos{1'000'000'000};
int64_t testNanos() { return g_nowNanos.load(); }

class LimiterClockTest : public ::testing::Test {
protected:
    void SetUp() override { TokenBucket::setClockForTesting(&testNanos); }
    void TearDown() override { TokenBucket::setClockForTesting(nullptr); }
    static void advanceMs(int64_t ms) { g_nowNanos += ms * 1'000'000; }
};

TEST_F(LimiterClockTest, BurstOfFiftyThenFivePerSecond) {
    RavlinDeviceStatus s = status(1, {});
    s.mutable_rate_limiter()->set_max_packets_per_sec(5);
    ravlin::DevicePtr device = ravlin::makeDevice(s, 10);
    int passed = 0;
    for (int i = 0; i < 100; ++i) passed += device->limiter().tryConsume();
    EXPECT_EQ(passed, 50);
    advanceMs(1000);
    passed = 0;
    for (int i = 0; i < 100; ++i) passed += device->limiter().tryConsume();
    EXPECT_EQ(passed, 5);
}

// Arrivals every 150 ms against 5/s: each refill must keep the part of the
// interval that did not make a whole token, or only 3.33/s pass.
TEST_F(LimiterClockTest, SparseArrivalsGetTheConfiguredRate) {
    RavlinDeviceStatus s = status(1, {});
    s.mutable_rate_limiter()->set_max_packets_per_sec(5);
    ravlin::DevicePtr device = ravlin::makeDevice(s, 1);
    while (device->limiter().tryConsume()) {
    }
    int passed = 0;
    for (int i = 0; i < 400; ++i) {  // 60 s
        advanceMs(150);
        passed += device->limiter().tryConsume();
    }
    EXPECT_GE(passed, 299);
    EXPECT_LE(passed, 301);
}

class UnknownDevicesTest : public ActorTest {};

TEST_F(UnknownDevicesTest, CapEvictsTheOldestAndCountsIt) {
    setKey("Ravlin.max-unknown-devices", "3");
    ravlin::UnknownDevices table;
    for (int i = 1; i <= 5; ++i) {
        ASSERT_FALSE(table.update(ipv4(10, 0, 0, i), "x"));
        table.insert(ipv4(10, 0, 0, i), "m" + std::to_string(i));
    }
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.evictions(), 2u);
    EXPECT_FALSE(table.update(ipv4(10, 0, 0, 1), "again"));
    EXPECT_TRUE(table.update(ipv4(10, 0, 0, 3), "again"));
    std::vector<std::string> seen;
    table.forEach([&](InetAddr const& a, std::string const& last) { seen.push_back(toString(a) + "=" + last); });
    EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.3=again", "10.0.0.4=m4", "10.0.0.5=m5"}));
    table.erase(ipv4(10, 0, 0, 4));
    EXPECT_EQ(table.size(), 2u);
}

TEST_F(UnknownDevicesTest, KeepsOnlyTheHeadOfALargePayload) {
    ravlin::UnknownDevices table;
    table.insert(ipv4(10, 0, 0, 1), std::string(65507, 'a'));
    table.forEach([](InetAddr const&, std::string const& last) { EXPECT_EQ(last.size(), 1024u); });
}

TEST_F(UnknownDevicesTest, SpoofedSourcesStayWithinTheCap) {
    ravlin::UnknownDevices table;
    for (int i = 0; i < 100000; ++i) {
        InetAddr source = ipv4(10, (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
        if (!table.update(source, "x")) table.insert(source, std::string(2000, 'p'));
    }
    EXPECT_EQ(table.size(), size_t(ravlin::UnknownDevices::kDefaultMaxEntries));
    EXPECT_EQ(table.evictions(), 90000u);
}

// The index must give what a scan of the table in id order gives, for
// addresses with and without the fields a port-less source never has.
TEST(DeviceAddressIndex, AgreesWithTheScanInIdOrder) {
    std::mt19937 random(7);
    auto someAddress = [&] {
        InetAddr a = ipv4(127, 0, 0, 1 + random() % 6);
        switch (random() % 6) {
            case 0: a.set_port(514); break;
            case 1: a.set_mask(32); break;
            case 2: a.set_hostname("h"); break;
            case 3: a.set_port(0); break;
            default: break;
        }
        return a;
    };
    for (int round = 0; round < 200; ++round) {
        std::map<int64_t, ravlin::DevicePtr> devices;
        const int count = 1 + random() % 6;
        for (int i = 0; i < count; ++i) {
            std::vector<InetAddr> addresses;
            for (int n = random() % 3; n > 0; --n) addresses.push_back(someAddress());
            const int64_t id = 1 + random() % 20;
            devices[id] = ravlin::makeDevice(status(id, addresses), 10);
        }
        ravlin::DeviceAddressIndex index;
        index.rebuild(devices);
        for (int probe = 0; probe < 20; ++probe) {
            const InetAddr source = someAddress();
            ravlin::Device* scanned = nullptr;
            for (const auto& [id, device] : devices) {
                if (device->hasAddress(source)) {
                    scanned = device.get();
                    break;
                }
            }
            EXPECT_EQ(index.find(source), scanned) << source.ShortDebugString();
        }
    }
}

// Many devices, IPv4 and IPv6, addresses shared by several devices, bytes
// longer than any address: the owner is the lowest id listing the bytes, and
// the printed form is the bytes as a port-less source prints.
TEST(DeviceAddressIndex, FindsTheLowestIdOwnerAmongThousands) {
    std::mt19937 random(11);
    std::map<int64_t, ravlin::DevicePtr> devices;
    std::vector<std::string> listed;
    auto someBytes = [&]() {
        const size_t lengths[] = {4, 16, 4, 0, 20};
        std::string bytes(lengths[random() % 5], '\0');
        for (char& c : bytes) c = char(random() % 4);  // few values: many shared and colliding addresses
        return bytes;
    };
    for (int64_t id = 1; id <= 3000; ++id) {
        std::vector<InetAddr> addresses;
        for (int n = 1 + int(random() % 3); n > 0; --n) {
            InetAddr a;
            a.set_addr(listed.size() > 10 && random() % 4 == 0 ? listed[random() % listed.size()] : someBytes());
            listed.push_back(a.addr());
            addresses.push_back(a);
        }
        devices[int64_t(random() % 100000) + 1] = ravlin::makeDevice(status(id, addresses), 10);
    }
    ravlin::DeviceAddressIndex index;
    index.rebuild(devices);
    for (int probe = 0; probe < 3000; ++probe) {
        InetAddr source;
        source.set_addr(probe % 2 ? listed[random() % listed.size()] : someBytes());
        ravlin::Device* scanned = nullptr;
        for (const auto& [id, device] : devices) {
            if (device->hasAddress(source)) {
                scanned = device.get();
                break;
            }
        }
        EXPECT_EQ(index.find(source), scanned);
        source.set_port(5514);
        const ravlin::DeviceAddressIndex::Match match = index.findAddress(source.addr());
        ASSERT_EQ(match.device, scanned);
        if (scanned) {
            source.clear_port();
            EXPECT_EQ(*match.text, toString(source));
        }
    }
}

TEST(DeviceAddressIndex, EmptyTableAndRebuildsForgetOldEntries) {
    ravlin::DeviceAddressIndex index;
    EXPECT_EQ(index.findAddress(std::string("\x7f\0\0\x01", 4)).device, nullptr);
    std::map<int64_t, ravlin::DevicePtr> devices;
    devices[5] = ravlin::makeDevice(status(5, {ipv4(127, 0, 0, 1)}), 10);
    index.rebuild(devices);
    EXPECT_EQ(index.findAddress(std::string("\x7f\0\0\x01", 4)).device, devices[5].get());
    EXPECT_EQ(*index.findAddress(std::string("\x7f\0\0\x01", 4)).text, "127.0.0.1");
    devices[5] = ravlin::makeDevice(status(5, {ipv4(127, 0, 0, 2)}), 10);
    index.rebuild(devices);
    EXPECT_EQ(index.findAddress(std::string("\x7f\0\0\x01", 4)).device, nullptr);
    EXPECT_EQ(index.findAddress(std::string("\x7f\0\0\x02", 4)).device, devices[5].get());
    devices.clear();
    index.rebuild(devices);
    EXPECT_EQ(index.findAddress(std::string("\x7f\0\0\x02", 4)).device, nullptr);
}

}  // namespace
