// The TCP and UDP port probes over real sockets in the test's private
// network namespace: loopback listeners and responders, closed ports, and a
// silent address on a link where nobody answers.

#include <gtest/gtest.h>

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/ServerSocket.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "agentlib/actor/Future.h"
#include "agentlib/scan/PortProbes.h"
#include "scan/PrivateNetworkTest.h"
#include "scan/ScanTestSupport.h"
#include "LoopbackListener.h"

namespace {

struct Verdict {
    bool success = false;
    bool open = false;
    InetAddr address;
};

Verdict verdictOf(const std::shared_ptr<Future>& future, int id) {
    MessagePtr answer = future->result(60000);
    EXPECT_EQ(answer->id, id);
    EXPECT_TRUE(answer->v1().nmap().has_port_result());
    const NmapPortResult& result = answer->v1().nmap().port_result();
    EXPECT_TRUE(result.has_success());
    EXPECT_TRUE(result.has_open());
    return Verdict{result.success(), result.open(), result.address()};
}

InetAddr at(const std::string& host, int port) {
    InetAddr address = inetAddr(host);
    address.set_port(port);
    return address;
}

// A TCP listener on an ephemeral port of 127.0.0.1.
struct Listener {
    Listener() {
        socket.bind(Poco::Net::SocketAddress("127.0.0.1", 0), false, false);
        socket.listen();
    }
    int port() const { return socket.address().port(); }
    Poco::Net::ServerSocket socket;
};

int closedUdpPort() {
    Poco::Net::DatagramSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0), false);
    return probe.address().port();
}

// A UDP socket that records every datagram and answers each with `reply`
// (nothing when empty).
class UdpPeer {
public:
    UdpPeer(const std::string& host, int port, std::string reply) : m_reply(std::move(reply)) {
        m_socket.bind(Poco::Net::SocketAddress(host, static_cast<uint16_t>(port)), false);
        m_socket.setReceiveTimeout(Poco::Timespan(0, 20000));
        m_thread = std::thread([this] { serve(); });
    }
    ~UdpPeer() {
        m_stop = true;
        m_thread.join();
    }
    int port() const { return m_socket.address().port(); }
    // What came so far, after waiting (bounded) until at least `atLeast`
    // datagrams did: the probe may be done before this thread has read what
    // it sent.
    std::vector<std::string> datagrams(size_t atLeast = 0) {
        std::unique_lock<std::mutex> guard(m_lock);
        m_arrived.wait_for(guard, std::chrono::seconds(30), [&] { return m_datagrams.size() >= atLeast; });
        return m_datagrams;
    }

private:
    void serve() {
        char buffer[2048];
        while (!m_stop) {
            Poco::Net::SocketAddress from;
            try {
                int n = m_socket.receiveFrom(buffer, sizeof buffer, from);
                {
                    std::lock_guard<std::mutex> guard(m_lock);
                    m_datagrams.emplace_back(buffer, static_cast<size_t>(n));
                }
                m_arrived.notify_all();
                if (!m_reply.empty()) m_socket.sendTo(m_reply.data(), static_cast<int>(m_reply.size()), from);
            } catch (const Poco::Exception&) {
            }
        }
    }

    std::string m_reply;
    Poco::Net::DatagramSocket m_socket;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::vector<std::string> m_datagrams;
    std::thread m_thread;
};

class PortProbeTest : public PrivateNetworkTest {
protected:
    void SetUp() override {
        PrivateNetworkTest::SetUp();
        if (!m_network) return;
        setLogLevel(7);
    }
};

TEST_F(PortProbeTest, TcpListeningRefusedSilentAndNamelessHosts) {
    setKey("ScanService.tcp-port-timeout", "200");
    Listener listener;
    Verdict open = verdictOf(PortProbes::portOneTcp(7, inetAddr("127.0.0.1"), listener.port()), 7);
    EXPECT_TRUE(open.success);
    EXPECT_TRUE(open.open);
    Verdict refused = verdictOf(PortProbes::portOneTcp(7, inetAddr("127.0.0.1"), closedLoopbackTcpPort()), 7);
    EXPECT_TRUE(refused.success);
    EXPECT_FALSE(refused.open);
    Verdict silent = verdictOf(PortProbes::portOneTcp(7, inetAddr(PrivateNetwork::kSilentAddress), 80), 7);
    EXPECT_TRUE(silent.success);
    EXPECT_FALSE(silent.open);
    InetAddr named;
    named.set_hostname("printer");
    named.set_mask(32);
    Verdict nameless = verdictOf(PortProbes::portOneTcp(7, named, 80), 7);
    EXPECT_FALSE(nameless.success);
    EXPECT_FALSE(nameless.open);
    // The answer's address is the request's, with the probed port.
    EXPECT_EQ(nameless.address.hostname(), "printer");
    EXPECT_EQ(nameless.address.mask(), 32);
    EXPECT_EQ(nameless.address.port(), 80);
}

TEST_F(PortProbeTest, UdpAnsweringClosedAndSilentPorts) {
    // Long enough that a loaded machine's late port-unreachable message
    // never passes for silence; the answers below end the probe long before.
    setKey("ScanService.udp-port-timeout", "3000");
    UdpPeer answering("127.0.0.1", 0, "a reply longer than the one byte read");
    Verdict open = verdictOf(PortProbes::portOneUdp(3, inetAddr("127.0.0.1"), answering.port(), 3), 3);
    EXPECT_TRUE(open.success);
    EXPECT_TRUE(open.open);
    EXPECT_TRUE(logged("7 got data"));

    // The port's unreachable message ends the probe at once, without a retry.
    Verdict closed = verdictOf(PortProbes::portOneUdp(3, inetAddr("127.0.0.1"), closedUdpPort(), 3), 3);
    EXPECT_TRUE(closed.success);
    EXPECT_FALSE(closed.open);
    EXPECT_TRUE(logged("7 port unreachable"));
    EXPECT_EQ(linesStarting("7 timeout "), 0u);

    setKey("ScanService.udp-port-timeout", "100");
    UdpPeer silent("127.0.0.1", 0, "");
    Verdict quiet = verdictOf(PortProbes::portOneUdp(3, inetAddr("127.0.0.1"), silent.port(), 3), 3);
    EXPECT_TRUE(quiet.success);
    EXPECT_FALSE(quiet.open);
    EXPECT_EQ(silent.datagrams(4).size(), 4u) << "the first try and three retries";
    for (const char* line : {"7 timeout 3", "7 timeout 2", "7 timeout 1", "7 timeout 0"}) {
        EXPECT_EQ(linesStarting(line), 1u) << line;
    }
}

TEST_F(PortProbeTest, UdpPayloadsFollowThePort) {
    setKey("ScanService.udp-port-timeout", "50");
    struct Case {
        int port;
        size_t length;
        std::string head;
    };
    const Case cases[] = {
        {123, 48, std::string("\xe3\x00\x04\xfa", 4)},
        {161, 60, std::string("\x30\x3a\x02\x01\x03", 5)},
        {53, 12, std::string("\x00\x00\x10\x00", 4)},
        {5000, 6, std::string("KESTO\0", 6)},
    };
    for (const Case& c : cases) {
        UdpPeer peer("127.0.0.2", c.port, "");
        verdictOf(PortProbes::portOneUdp(1, inetAddr("127.0.0.2"), c.port, 0), 1);
        std::vector<std::string> got = peer.datagrams(1);
        ASSERT_EQ(got.size(), 1u) << c.port;
        EXPECT_EQ(got[0].size(), c.length) << c.port;
        EXPECT_EQ(got[0].substr(0, c.head.size()), c.head) << c.port;
    }
}

TEST_F(PortProbeTest, PortOpenTriesUdpOnlyWhenTcpFindsThePortClosed) {
    // The peer answers at once: the time-out only bounds a loaded machine's
    // delay (100 ms was too short beside a full test run).
    setKey("ScanService.udp-port-timeout", "2000");
    setKey("ScanService.udp-port-retries", "0");
    // A UDP service on a port where nothing listens for TCP.
    UdpPeer udp("127.0.0.1", 0, "pong");
    Verdict viaUdp = verdictOf(PortProbes::portOpen(4, at("127.0.0.1", udp.port())), 4);
    EXPECT_TRUE(viaUdp.success);
    EXPECT_TRUE(viaUdp.open);
    EXPECT_EQ(udp.datagrams(1).size(), 1u);

    Listener tcp;
    UdpPeer sameUdpPort("127.0.0.1", tcp.port(), "pong");
    Verdict viaTcp = verdictOf(PortProbes::portOpen(4, at("127.0.0.1", tcp.port())), 4);
    EXPECT_TRUE(viaTcp.open);
    EXPECT_TRUE(sameUdpPort.datagrams().empty()) << "no UDP probe after an open TCP port";
}

TEST_F(PortProbeTest, PortsOutOfRangeAreRefusedWithALogLine) {
    for (int port : {65536 + 123, -1, 1 << 30}) {
        Verdict verdict = verdictOf(PortProbes::portOpen(5, at("127.0.0.1", port)), 5);
        EXPECT_FALSE(verdict.success) << port;
        EXPECT_FALSE(verdict.open) << port;
        EXPECT_EQ(verdict.address.port(), port);
    }
    EXPECT_EQ(m_logger->countContaining("port out of range; not probed"), 3u);
}

std::vector<int> scanPorts(int id, const NmapPortScan& scan) {
    MessagePtr answer = PortProbes::portMany(id, scan, NmapPortScanResult(), 0)->result(60000);
    EXPECT_EQ(answer->id, id);
    EXPECT_TRUE(answer->v1().nmap().has_port_scan_result());
    const auto& ports = answer->v1().nmap().port_scan_result().ports();
    return std::vector<int>(ports.begin(), ports.end());
}

TEST_F(PortProbeTest, PortScanListsOpenPortsInRequestOrderDuplicatesIncluded) {
    setKey("ScanService.tcp-port-timeout", "100");
    Listener a;
    Listener b;
    int closed = closedLoopbackTcpPort();
    NmapPortScan scan;
    *scan.mutable_address() = inetAddr("127.0.0.1");
    for (int port : {a.port(), closed, b.port(), a.port(), 70000, -5}) scan.add_ports(port);
    EXPECT_EQ(scanPorts(2, scan), (std::vector<int>{a.port(), b.port(), a.port()}));
    EXPECT_EQ(m_logger->countContaining("is out of range; not probed"), 2u);

    NmapPortScan empty;
    *empty.mutable_address() = inetAddr("127.0.0.1");
    EXPECT_TRUE(scanPorts(2, empty).empty());

    NmapPortScan silent;
    *silent.mutable_address() = inetAddr(PrivateNetwork::kSilentAddress);
    for (int port : {22, 80, 443}) silent.add_ports(port);
    EXPECT_TRUE(scanPorts(2, silent).empty());
}

TEST_F(PortProbeTest, ALongScanOfRefusedPortsNeverNestsContinuations) {
    NmapPortScan scan;
    *scan.mutable_address() = inetAddr("127.0.0.1");
    int closed = closedLoopbackTcpPort();
    for (int i = 0; i < 1000; ++i) scan.add_ports(closed);
    EXPECT_TRUE(scanPorts(2, scan).empty());
}

}  // namespace
