// One recvmmsg call's datagrams: how many a call takes, each datagram's own
// bytes, length and source, and what stays for the next call. The counts and
// lengths are read from a local datagram socket pair, whose send queues the
// datagram at the receiver before it returns; over UDP loopback the kernel
// may hand a datagram on a little later on a busy machine, and a call would
// then take fewer than the case expects.

#include <gtest/gtest.h>

#include <Poco/Net/DatagramSocket.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "agentlib/net/UdpReceiveBatch.h"

namespace {

// A non-blocking receiving end of a local datagram socket pair.
class LocalPair {
public:
    LocalPair() {
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, m_ends) != 0) m_ends[0] = m_ends[1] = -1;
        if (m_ends[0] >= 0) ::fcntl(m_ends[0], F_SETFL, O_NONBLOCK);
        // Room for the largest datagram the listener reads.
        const int room = 1 << 20;
        if (m_ends[1] >= 0) ::setsockopt(m_ends[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    }
    ~LocalPair() {
        for (int end : m_ends) {
            if (end >= 0) ::close(end);
        }
    }
    LocalPair(const LocalPair&) = delete;
    LocalPair& operator=(const LocalPair&) = delete;

    bool ready() const { return m_ends[0] >= 0 && m_ends[1] >= 0; }
    int fd() const { return m_ends[0]; }
    // Queued at the receiving end when this returns.
    void send(const std::vector<std::string>& payloads) {
        for (const auto& payload : payloads) ASSERT_EQ(::send(m_ends[1], payload.data(), payload.size(), 0),
                                                       static_cast<ssize_t>(payload.size()));
    }

private:
    int m_ends[2] = {-1, -1};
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
    LocalPair pair;
    ASSERT_TRUE(pair.ready());
    std::vector<std::string> payloads;
    for (int i = 0; i < c.waiting; ++i) payloads.push_back("datagram " + std::to_string(i));
    pair.send(payloads);
    UdpReceiveBatch batch(c.slots);
    int next = 0;
    for (int expected : c.calls) {
        const int got = batch.receive(pair.fd(), c.wanted);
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
    LocalPair pair;
    ASSERT_TRUE(pair.ready());
    UdpReceiveBatch batch(3);
    const std::string longest(65507, 'L');
    pair.send({longest, std::string(1000, 'm'), ""});
    ASSERT_EQ(batch.receive(pair.fd(), 3), 3);
    EXPECT_EQ(datagram(batch, 0), longest);
    EXPECT_EQ(datagram(batch, 1), std::string(1000, 'm'));
    EXPECT_EQ(batch.length(2), 0u);
    pair.send({"a", "bc", "def"});
    ASSERT_EQ(batch.receive(pair.fd(), 3), 3);
    EXPECT_EQ(datagram(batch, 0), "a");
    EXPECT_EQ(datagram(batch, 1), "bc");
    EXPECT_EQ(datagram(batch, 2), "def");
}

// Over UDP, datagrams from two senders keep their own sources, in one call
// and in the next, which must report each source in full again. The three
// datagrams of a round are waited for as a whole: loopback may hand one on
// after its send returned.
TEST(UdpReceiveBatch, EachDatagramKeepsItsOwnSource) {
    Poco::Net::DatagramSocket receiver(Poco::Net::SocketAddress("127.0.0.1", 0), false);
    receiver.setBlocking(false);
    auto first = sender();
    auto second = sender();
    UdpReceiveBatch batch(4);
    for (int round = 0; round < 2; ++round) {
        for (auto* from : {&first, &second, &first}) from->sendTo("x", 1, receiver.address());
        std::vector<int> ports;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ports.size() < 3 && std::chrono::steady_clock::now() < deadline) {
            pollfd readable{receiver.impl()->sockfd(), POLLIN, 0};
            if (::poll(&readable, 1, 100) != 1) continue;
            const int got = batch.receive(receiver.impl()->sockfd(), 4);
            for (int i = 0; i < got; ++i) {
                EXPECT_EQ(batch.source(i).ss_family, AF_INET);
                EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(batch.source(i)).sin_addr.s_addr,
                          htonl(INADDR_LOOPBACK));
                ports.push_back(portOf(batch.source(i)));
            }
        }
        // Sorted: the order across two senders is the kernel's to choose.
        std::vector<int> expected = {first.address().port(), second.address().port(), first.address().port()};
        std::sort(expected.begin(), expected.end());
        std::sort(ports.begin(), ports.end());
        EXPECT_EQ(ports, expected) << "round " << round;
    }
}

}  // namespace
