// One recvmmsg call's datagrams over loopback: how many a call takes, each
// datagram's own bytes, length and source, and what stays for the next call.

#include <gtest/gtest.h>

#include <Poco/Net/DatagramSocket.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <string>
#include <vector>

#include "agentlib/net/UdpReceiveBatch.h"

namespace {

// A non-blocking receiving socket on 127.0.0.1 and senders to it.
class Loopback {
public:
    Loopback() : m_receiver(Poco::Net::SocketAddress("127.0.0.1", 0), false) { m_receiver.setBlocking(false); }
    int fd() const { return m_receiver.impl()->sockfd(); }
    // Sends each payload from `from`; returns once all are queued at the
    // receiver (loopback delivers within the send call).
    void send(Poco::Net::DatagramSocket& from, const std::vector<std::string>& payloads) {
        for (const auto& payload : payloads) {
            from.sendTo(payload.data(), static_cast<int>(payload.size()), m_receiver.address());
        }
    }

private:
    Poco::Net::DatagramSocket m_receiver;
};

Poco::Net::DatagramSocket sender() { return Poco::Net::DatagramSocket(Poco::Net::SocketAddress("127.0.0.1", 0), false); }

std::string datagram(const UdpReceiveBatch& batch, int i) { return std::string(batch.data(i), batch.length(i)); }

int portOf(const sockaddr_storage& source) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(source).sin_port);
}

struct TakeCase {
    const char* name;
    int slots;
    int waiting;    // datagrams queued before the first call
    int wanted;     // asked of each call
    std::vector<int> calls;  // what each call returns, in order
};

class UdpReceiveBatchTakes : public ::testing::TestWithParam<TakeCase> {};

// Each call takes what it is asked for, cut to the slots and to what waits,
// in the order sent; an empty socket answers EAGAIN.
TEST_P(UdpReceiveBatchTakes, AsAskedCutToSlotsAndToWhatWaits) {
    const TakeCase& c = GetParam();
    Loopback loopback;
    auto from = sender();
    std::vector<std::string> payloads;
    for (int i = 0; i < c.waiting; ++i) payloads.push_back("datagram " + std::to_string(i));
    loopback.send(from, payloads);
    UdpReceiveBatch batch(c.slots);
    int next = 0;
    for (int expected : c.calls) {
        const int got = batch.receive(loopback.fd(), c.wanted);
        ASSERT_EQ(got, expected) << "call for datagram " << next;
        if (got < 0) continue;
        for (int i = 0; i < got; ++i, ++next) EXPECT_EQ(datagram(batch, i), payloads[next]);
    }
    EXPECT_EQ(next, c.waiting);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UdpReceiveBatchTakes,
    ::testing::Values(TakeCase{"EmptySocket", 4, 0, 4, {-EAGAIN}},
                      TakeCase{"OneSlot", 1, 3, 1, {1, 1, 1, -EAGAIN}},
                      TakeCase{"FewerWaitingThanWanted", 8, 3, 8, {3, -EAGAIN}},
                      TakeCase{"WantedBelowSlots", 8, 7, 3, {3, 3, 1, -EAGAIN}},
                      TakeCase{"WantedAboveSlots", 4, 10, 16, {4, 4, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// A buffer used by a long datagram serves a short one after it at the short
// one's length; each slot's bytes are its own datagram's.
TEST(UdpReceiveBatch, EachDatagramKeepsItsOwnLengthAndBytesAcrossCalls) {
    Loopback loopback;
    auto from = sender();
    UdpReceiveBatch batch(3);
    const std::string longest(65507, 'L');
    loopback.send(from, {longest, std::string(1000, 'm'), ""});
    ASSERT_EQ(batch.receive(loopback.fd(), 3), 3);
    EXPECT_EQ(datagram(batch, 0), longest);
    EXPECT_EQ(datagram(batch, 1), std::string(1000, 'm'));
    EXPECT_EQ(batch.length(2), 0u);
    loopback.send(from, {"a", "bc", "def"});
    ASSERT_EQ(batch.receive(loopback.fd(), 3), 3);
    EXPECT_EQ(datagram(batch, 0), "a");
    EXPECT_EQ(datagram(batch, 1), "bc");
    EXPECT_EQ(datagram(batch, 2), "def");
}

// Datagrams of one call from two senders keep their own sources, and a
// second call reports its sources in full again.
TEST(UdpReceiveBatch, EachDatagramKeepsItsOwnSource) {
    Loopback loopback;
    auto first = sender();
    auto second = sender();
    UdpReceiveBatch batch(4);
    for (int call = 0; call < 2; ++call) {
        loopback.send(first, {"1"});
        loopback.send(second, {"2"});
        loopback.send(first, {"3"});
        ASSERT_EQ(batch.receive(loopback.fd(), 4), 3);
        const int ports[] = {first.address().port(), second.address().port(), first.address().port()};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(batch.source(i).ss_family, AF_INET);
            EXPECT_EQ(portOf(batch.source(i)), ports[i]) << "call " << call << ", datagram " << i;
            EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(batch.source(i)).sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        }
    }
}

}  // namespace
