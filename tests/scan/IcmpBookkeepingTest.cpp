// What goes on the wire, what is read back from replies, the worker's
// bookkeeping and the failure codes the cloud sees.

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cerrno>

#include "agentlib/core/InetChecksum.h"
#include "agentlib/scan/IcmpPacket.h"
#include "agentlib/scan/PingBook.h"
#include "agentlib/scan/WinsockErrorCode.h"
#include "scan/ScanTestSupport.h"

namespace {

Poco::Net::IPAddress ip(const std::string& text) { return Poco::Net::IPAddress(text); }

TEST(IcmpPacket, RequestsOnTheWire) {
    struct Case {
        IcmpKind kind;
        size_t length;
        int type;
        unsigned char fill;
    };
    for (const Case& c : {Case{IcmpKind::Echo, 12, 8, 0}, Case{IcmpKind::Timestamp, 20, 13, 0xFF},
                          Case{IcmpKind::Mask, 12, 17, 0}}) {
        std::array<unsigned char, 20> packet{};
        ASSERT_EQ(buildIcmpRequest(c.kind, 0x1235, packet), c.length);
        EXPECT_EQ(packet[0], c.type);
        EXPECT_EQ(packet[1], 0);
        uint16_t identifier = 0;
        std::memcpy(&identifier, &packet[4], 2);
        EXPECT_EQ(identifier, 0x1235);
        EXPECT_EQ(packet[6], 0);
        EXPECT_EQ(packet[7], 0);
        for (size_t i = 8; i < c.length; ++i) EXPECT_EQ(packet[i], c.fill) << i;
        // A correct checksum sums the whole packet to zero.
        EXPECT_EQ(inetChecksum(packet.data(), static_cast<int>(c.length)) & 0xFFFF, 0);
    }
}

TEST(IcmpPacket, HeadersReadFromDatagrams) {
    std::vector<unsigned char> reply(28, 0);
    reply[0] = 0x45;
    reply[20] = 3;
    reply[21] = 1;
    reply[24] = 0x35;
    reply[25] = 0x12;
    IcmpHeader header = parseIcmpHeader(reply.data(), reply.size(), true);
    EXPECT_EQ(header.type, 3);
    EXPECT_EQ(header.code, 1);
    EXPECT_EQ(header.identifier, 0x1235);

    // Shorter than IP header + 8, an options-long IP header that does not
    // fit, an empty datagram: nothing is read.
    for (size_t length : {size_t{27}, size_t{20}, size_t{0}}) {
        IcmpHeader cut = parseIcmpHeader(reply.data(), length, true);
        EXPECT_EQ(cut.type, -1) << length;
        EXPECT_EQ(cut.identifier, -1) << length;
    }
    reply[0] = 0x4F;  // 60-byte IP header
    EXPECT_EQ(parseIcmpHeader(reply.data(), reply.size(), true).type, -1);
    // Ping sockets hand over the ICMP message alone.
    EXPECT_EQ(parseIcmpHeader(reply.data() + 20, 8, false).type, 3);
}

TEST(IcmpPacket, AnErrorNamesTheIcmpMessageItQuotes) {
    // IP header, the error's 8 bytes, then the quoted IP header and the
    // first 8 bytes of what it carried.
    auto error = [](int errorType, int quotedProtocol, int quotedType, unsigned char quotedVersionAndLength = 0x45) {
        std::vector<unsigned char> datagram(56, 0);
        datagram[0] = 0x45;
        datagram[20] = static_cast<unsigned char>(errorType);
        datagram[28] = quotedVersionAndLength;
        datagram[37] = static_cast<unsigned char>(quotedProtocol);
        datagram[48] = static_cast<unsigned char>(quotedType);
        datagram[52] = 0x35;
        datagram[53] = 0x12;
        return datagram;
    };
    struct Case {
        const char* what;
        std::vector<unsigned char> datagram;
        size_t length;
        int quotedType;
        int quotedIdentifier;
    };
    const Case cases[] = {
        {"unreachable about an echo request", error(3, IPPROTO_ICMP, 8), 56, 8, 0x1235},
        {"time exceeded about a timestamp request", error(11, IPPROTO_ICMP, 13), 56, 13, 0x1235},
        {"unreachable about a UDP datagram", error(3, IPPROTO_UDP, 8), 56, -1, -1},
        {"quote cut before the identifier", error(3, IPPROTO_ICMP, 8), 53, -1, -1},
        {"quote cut inside its IP header", error(3, IPPROTO_ICMP, 8), 40, -1, -1},
        {"quoted IP header says it is empty", error(3, IPPROTO_ICMP, 8, 0x40), 34, -1, -1},
        {"quoted IP header shorter than its fixed part", error(3, IPPROTO_ICMP, 8, 0x44), 56, -1, -1},
        {"an echo reply quotes nothing", error(0, IPPROTO_ICMP, 8), 56, -1, -1},
    };
    for (const Case& c : cases) {
        // Exactly the datagram's bytes, so a read past them shows.
        const std::vector<unsigned char> datagram(c.datagram.begin(), c.datagram.begin() + static_cast<long>(c.length));
        IcmpHeader header = parseIcmpHeader(datagram.data(), datagram.size(), true);
        EXPECT_EQ(header.quotedType, c.quotedType) << c.what;
        EXPECT_EQ(header.quotedIdentifier, c.quotedIdentifier) << c.what;
    }
}

TEST(IcmpPacket, LogLinesNameWhatHasNames) {
    EXPECT_EQ(icmpLogLine("send", "10.0.0.1", 8, 0), "ICMP send 10.0.0.1 8 (Echo Request) 0");
    EXPECT_EQ(icmpLogLine("receive", "10.0.0.1", 0, 0), "ICMP receive 10.0.0.1 0 (Echo Reply) 0");
    EXPECT_EQ(icmpLogLine("receive", "10.0.0.9", 3, 1),
              "ICMP receive 10.0.0.9 3 (Destination Unreachable) 1 (Host Unreachable)");
    EXPECT_EQ(icmpLogLine("receive", "10.0.0.9", -1, -1), "ICMP receive 10.0.0.9 -1 -1");
    EXPECT_EQ(icmpLogLine("receive", "10.0.0.9", 41, 2), "ICMP receive 10.0.0.9 41 2");
}

TEST(WinsockErrorCode, Table) {
    EXPECT_EQ(winsockErrorCode(ENETUNREACH), 10051);
    EXPECT_EQ(winsockErrorCode(EHOSTUNREACH), 10065);
    EXPECT_EQ(winsockErrorCode(EACCES), 10013);
    EXPECT_EQ(winsockErrorCode(EPERM), 10013);
    EXPECT_EQ(winsockErrorCode(ENOBUFS), 10055);
    EXPECT_EQ(winsockErrorCode(EPIPE), 10054);
    EXPECT_EQ(winsockErrorCode(EAFNOSUPPORT), 10047);
    EXPECT_EQ(winsockErrorCode(12345), 12345);
}

TEST(PingBook, EveryPacketWithTheIdentifierIsTried) {
    PingBook book;
    InetAddr address;
    auto first = book.add(ip("10.0.0.1"), address, 1, nullptr, 5'000'000);
    auto second = book.add(ip("10.0.0.2"), address, 2, nullptr, 5'000'000);
    book.addPacket(first, 77, 100);
    book.addPacket(second, 77, 200);
    auto match = book.findByIdentifier(77, ip("10.0.0.2"));
    ASSERT_TRUE(match);
    EXPECT_EQ(match->pending->second.requestId, 2);
    EXPECT_EQ(match->sent, 200);
    EXPECT_FALSE(book.findByIdentifier(77, ip("10.0.0.3")));
    EXPECT_FALSE(book.findByIdentifier(79, ip("10.0.0.1")));

    book.remove(second);
    EXPECT_FALSE(book.findByIdentifier(77, ip("10.0.0.2")));
    EXPECT_TRUE(book.findByIdentifier(77, ip("10.0.0.1")));
    book.remove(first);
    EXPECT_TRUE(book.empty());
    EXPECT_EQ(book.packetCount(), 0u);
    EXPECT_EQ(book.nextDeadline(), PingBook::kNoDeadline);
}

TEST(PingBook, ExpiryInAddressOrderAndTheOneMillisecondRule) {
    PingBook book;
    InetAddr address;
    book.add(ip("10.0.0.9"), address, 1, nullptr, 1'000'000);
    book.add(ip("10.0.0.3"), address, 2, nullptr, 1'000'500);  // less than 1 ms left at 1 s
    book.add(ip("10.0.0.3"), address, 3, nullptr, 999'000);
    book.add(ip("10.0.0.1"), address, 4, nullptr, 1'001'000);  // exactly 1 ms left: waits
    EXPECT_EQ(book.nextDeadline(), 999'000);
    std::vector<int> order;
    for (auto it : book.expired(1'000'000)) order.push_back(it->second.requestId);
    EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));
}

TEST(PingBook, IdentifiersAreOddAndAvoidOutstandingOnes) {
    PingBook book;
    InetAddr address;
    auto pending = book.add(ip("10.0.0.1"), address, 1, nullptr, 1);
    for (int i = 0; i < 6000; ++i) {
        int identifier = book.drawIdentifier();
        ASSERT_EQ(identifier % 2, 1);
        ASSERT_GE(identifier, 1);
        ASSERT_LE(identifier, 32767);
        if (i < 4000) {
            ASSERT_FALSE(book.isOutstanding(identifier)) << i;
            book.addPacket(pending, identifier, 0);
        }
    }
}

}  // namespace
