// InetAddr conversions, printed form, ordering and equality.

#include <gtest/gtest.h>

#include <Poco/Exception.h>

#include <set>
#include <sstream>
#include <string>

#include "agent/v1/nmap.pb.h"
#include "agentlib/net/InetAddrText.h"
#include "agentlib/net/PlatformPorts.h"
#include "agentlib/net/PocoHelpers.h"

namespace {

InetAddr address(std::string bytes, int port = -1, int mask = -1, const char* hostname = nullptr) {
    InetAddr result;
    if (!bytes.empty()) result.set_addr(bytes);
    if (port >= 0) result.set_port(port);
    if (mask >= 0) result.set_mask(mask);
    if (hostname) result.set_hostname(hostname);
    return result;
}

std::string v4(unsigned a, unsigned b, unsigned c, unsigned d) {
    return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

std::string v6Loopback() {
    std::string bytes(16, '\0');
    bytes[15] = 1;
    return bytes;
}

// Fields the wire allows though no address has them.
InetAddr negativePortAndMask() {
    InetAddr result = address(v4(100, 1, 0, 200));
    result.set_port(-7);
    result.set_mask(-1);
    return result;
}

struct PrintCase {
    InetAddr value;
    std::string text;
};

TEST(InetAddrPrint, PrintedForms) {
    const PrintCase cases[] = {
        {address(v4(10, 1, 2, 3), 161), "10.1.2.3:161"},
        {address(v4(192, 168, 7, 0), -1, 24), "192.168.7.0/24"},
        {address(v4(10, 1, 2, 3), 80, 32), "10.1.2.3:80/32"},
        {address(v4(10, 1, 2, 3), 22, -1, "router.example"), "router.example:22"},
        {address(v4(10, 1, 2, 3)), "10.1.2.3"},
        {address(v4(255, 0, 128, 1)), "255.0.128.1"},
        {address(v6Loopback()), "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1"},
        {address("", 5), ":5"},
        {InetAddr(), ""},
        {address(v4(0, 9, 10, 99), 0, 0), "0.9.10.99:0/0"},
        {negativePortAndMask(), "100.1.0.200:-7/-1"},
        {address(v4(1, 2, 3, 4), 2147483647), "1.2.3.4:2147483647"},
        {address("", -1, -1, ""), ""},
    };
    for (const PrintCase& c : cases) {
        EXPECT_EQ(toString(c.value), c.text);
        // The text and the stream are built apart: they must not drift.
        std::ostringstream stream;
        stream << c.value;
        EXPECT_EQ(stream.str(), c.text);
    }
}

TEST(InetAddrPrint, LeavesTheStreamFormatAsItWas) {
    std::ostringstream stream;
    stream << std::hex << address(v4(10, 0, 0, 1), 255) << " " << 255;
    EXPECT_EQ(stream.str(), "10.0.0.1:255 ff");
}

TEST(InetAddrConvert, ToSocketAddressUsesPortOrDefault) {
    EXPECT_EQ(toSocketAddress(address(v4(10, 0, 0, 1)), 161).toString(), "10.0.0.1:161");
    EXPECT_EQ(toSocketAddress(address(v4(10, 0, 0, 1), 162), 161).toString(), "10.0.0.1:162");
    // Ports outside 16 bits keep their low 16 bits.
    EXPECT_EQ(toSocketAddress(address(v4(10, 0, 0, 1), 65536 + 80), 161).port(), 80);
    EXPECT_EQ(toSocketAddress(address(v6Loopback(), 443), 0).toString(), "[::1]:443");
}

TEST(InetAddrConvert, Ipv6ScopeSurvivesBothWays) {
    std::string linkLocal(16, '\0');
    linkLocal[0] = static_cast<char>(0xfe);
    linkLocal[1] = static_cast<char>(0x80);
    linkLocal[15] = 1;
    const Poco::Net::SocketAddress scoped(Poco::Net::IPAddress(linkLocal.data(), 16, 0x01020304), 161);
    InetAddr converted = fromSocketAddress(scoped);
    EXPECT_EQ(converted.addr(), linkLocal + std::string("\x01\x02\x03\x04", 4));
    const Poco::Net::SocketAddress back = toSocketAddress(converted, 0);
    EXPECT_EQ(back.host().scope(), 0x01020304u);
    EXPECT_EQ(back, scoped);
    // Unscoped addresses keep their 16 bytes.
    EXPECT_EQ(fromSocketAddress(toSocketAddress(address(v6Loopback(), 443), 0)).addr().size(), 16u);
}

TEST(InetAddrConvert, MappedPorts) {
    EXPECT_EQ(toSocketAddressMappedUdp(address(v4(127, 0, 0, 1), 10069), 0).port(), 69);
    EXPECT_EQ(toSocketAddressMappedUdp(address(v4(127, 0, 0, 1), 10070), 0).port(), 10070);
    EXPECT_EQ(toSocketAddressMappedUdp(address(v4(127, 0, 0, 1)), 10069).port(), 69);
    EXPECT_EQ(toSocketAddressMappedTcp(address(v4(127, 0, 0, 1), 10021), 0).port(), 21);
    EXPECT_EQ(toSocketAddressMappedTcp(address(v4(127, 0, 0, 1), 10069), 0).port(), 10069);
    EXPECT_EQ(platformUdpPort(10021), 10021);
    EXPECT_EQ(platformTcpPort(21), 21);
}

TEST(InetAddrConvert, FromSocketAddressSetsAddressAndPortOnly) {
    InetAddr value = fromSocketAddress(Poco::Net::SocketAddress("192.0.2.5", 514));
    EXPECT_EQ(value.addr(), v4(192, 0, 2, 5));
    EXPECT_TRUE(value.has_port());
    EXPECT_EQ(value.port(), 514);
    EXPECT_FALSE(value.has_mask());
    EXPECT_FALSE(value.has_hostname());
    EXPECT_EQ(toString(value), "192.0.2.5:514");

    InetAddr v6 = fromIPAddress(Poco::Net::IPAddress("::1"));
    EXPECT_EQ(v6.addr(), v6Loopback());
    EXPECT_FALSE(v6.has_port());
    EXPECT_EQ(toIPAddress(v6).toString(), "::1");
}

TEST(InetAddrConvert, AddressOfWrongLengthThrows) {
    for (const InetAddr& bad : {address("", 22, -1, "router.example"), address("abc"), InetAddr()}) {
        try {
            toSocketAddress(bad, 1);
            FAIL() << "no exception for " << toString(bad);
        } catch (const Poco::InvalidArgumentException& error) {
            EXPECT_NE(error.displayText().find("Invalid address length passed to IPAddress()"), std::string::npos);
        }
    }
}

struct OrderCase {
    InetAddr less;
    InetAddr more;
};

TEST(InetAddrOrder, StrictOrderByBytesThenPortThenMask) {
    std::string prefixOf6 = v6Loopback();
    const OrderCase cases[] = {
        {address(v4(10, 0, 0, 1)), address(v4(10, 0, 0, 2))},
        {address(v4(10, 0, 0, 1), 80), address(v4(10, 0, 0, 1), 443)},
        {address(v4(10, 0, 0, 1), 80, 8), address(v4(10, 0, 0, 1), 80, 16)},
        // Bytes compare unsigned: 128 comes after 127.
        {address(v4(127, 0, 0, 1)), address(v4(128, 0, 0, 1))},
        {address(v4(10, 0, 0, 9), 9999), address(v4(10, 0, 1, 0), 1)},
        // A 4-byte prefix of a 16-byte address comes first.
        {address(prefixOf6.substr(0, 4)), address(prefixOf6)},
    };
    for (const OrderCase& c : cases) {
        EXPECT_TRUE(c.less < c.more) << toString(c.less) << " < " << toString(c.more);
        EXPECT_FALSE(c.more < c.less) << toString(c.more) << " < " << toString(c.less);
        EXPECT_FALSE(c.less == c.more);
    }
}

TEST(InetAddrOrder, HostNameTakesNoPartInOrderButInEquality) {
    InetAddr a = address(v4(10, 0, 0, 1), 22, 32, "a.example");
    InetAddr b = address(v4(10, 0, 0, 1), 22, 32, "b.example");
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a == address(v4(10, 0, 0, 1), 22, 32, "a.example"));
    std::set<InetAddr> keys{a, b};
    EXPECT_EQ(keys.size(), 1u);
}

TEST(InetAddrPrint, PingResultTrace) {
    NmapPingResult result;
    *result.mutable_address() = address(v4(10, 0, 0, 1), 7);
    std::ostringstream text;
    result.set_status(NmapPingResult::ONLINE);
    printAddressState(text, result);
    result.set_status(NmapPingResult::OFFLINE);
    printAddressState(text, result);
    result.set_status(NmapPingResult::FAILED);
    result.set_failure(11);
    printAddressState(text, result);
    *result.mutable_address() = address(v6Loopback());
    printAddressState(text, result);
    EXPECT_EQ(text.str(), "10.0.0.1(on) 10.0.0.1(off) 10.0.0.1(f11) ::1(f11) ");
}

}  // namespace
