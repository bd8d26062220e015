// Socket options from cloud messages, read back from the sockets.

#include <gtest/gtest.h>

#include <Poco/Net/MulticastSocket.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>

#include <iostream>
#include <memory>

#include "actor/ActorTestSupport.h"
#include "agentlib/net/SocketOptions.h"

namespace {

class SocketOptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_logger = std::make_shared<CapturingLogger>();
        setMainLogger(m_logger);
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const std::string& line : m_logger->lines()) std::cerr << line << "\n";
        }
        setMainLogger(nullptr);
    }
    std::shared_ptr<CapturingLogger> m_logger;
};

TEST_F(SocketOptionsTest, EachSupportedOptionReachesTheSocket) {
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
    SocketOption option;
    option.set_rcvbuf(65536);
    applySocketOption(socket, option);
    // Linux doubles the buffer sizes it is given.
    EXPECT_GE(socket.getReceiveBufferSize(), 65536);
    option.set_sndbuf(131072);
    applySocketOption(socket, option);
    EXPECT_GE(socket.getSendBufferSize(), 131072);
    option.set_keepalive(true);
    applySocketOption(socket, option);
    EXPECT_TRUE(socket.getKeepAlive());
    option.set_oobinline(true);
    applySocketOption(socket, option);
    EXPECT_TRUE(socket.getOOBInline());
    option.set_tcp_nodelay(true);
    applySocketOption(socket, option);
    EXPECT_TRUE(socket.getNoDelay());
    option.set_tcp_nodelay(false);
    applySocketOption(socket, option);
    EXPECT_FALSE(socket.getNoDelay());
    option.set_reuseaddr(true);
    applySocketOption(socket, option);
    EXPECT_TRUE(socket.getReuseAddress());
    EXPECT_EQ(m_logger->countContaining("not supported"), 0u);
}

TEST_F(SocketOptionsTest, UnsupportedOptionsWarnAndAreSkipped) {
    Poco::Net::MulticastSocket socket(Poco::Net::SocketAddress::IPv4);
    SocketOption option;
    option.set_join_group("239.1.2.3");
    applySocketOption(socket, option);
    option.set_broadcast(true);
    applySocketOption(socket, option);
    applySocketOption(socket, SocketOption());
    EXPECT_FALSE(socket.getBroadcast());
    // The option's text is the protobuf single-line form.
    auto lines = m_logger->lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("4 Socket option join_group: \"239.1.2.3\"", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("4 Socket option broadcast: true", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("4 Socket option ", 0), 0u) << lines[2];
    for (const std::string& line : lines) EXPECT_EQ(line.substr(line.size() - 14), " not supported");
}

TEST_F(SocketOptionsTest, AListIsAppliedInOrderAroundUnsupportedOptions) {
    Poco::Net::MulticastSocket socket(Poco::Net::SocketAddress::IPv4);
    SocketOptionList list;
    list.add_options()->set_reuseaddr(true);
    list.add_options()->set_traffic_class(16);
    list.add_options()->set_rcvbuf(65536);
    list.add_options()->set_broadcast(true);
    applySocketOptionList(socket, list);
    EXPECT_TRUE(socket.getReuseAddress());
    EXPECT_GE(socket.getReceiveBufferSize(), 65536);
    EXPECT_TRUE(socket.getBroadcast());
    auto lines = m_logger->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("4 Socket option traffic_class: 16", 0), 0u) << lines[0];
}

TEST_F(SocketOptionsTest, AGroupThatIsNoAddressThrows) {
    // Joining a real group would send membership reports off this machine,
    // so only the parse is checked here.
    Poco::Net::MulticastSocket socket(Poco::Net::SocketAddress::IPv4);
    SocketOptionList list;
    list.add_options()->set_join_group("not-a-group");
    EXPECT_THROW(applySocketOptionList(socket, list), Poco::Net::InvalidAddressException);
}

}  // namespace
