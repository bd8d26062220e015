#include "agentlib/net/PocoHelpers.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/SocketImpl.h>

#include <cstdint>

#include "agentlib/net/PlatformPorts.h"

namespace {

Poco::UInt16 portOf(InetAddr const& address, int defaultPort) {
    return static_cast<Poco::UInt16>(address.has_port() ? address.port() : defaultPort);
}

}  // namespace

Poco::Net::IPAddress toIPAddress(InetAddr const& address) {
    const std::string& bytes = address.addr();
    if (bytes.size() != 4 && bytes.size() != 16) {
        throw Poco::InvalidArgumentException("Invalid address length passed to IPAddress()");
    }
    return Poco::Net::IPAddress(bytes.data(), static_cast<poco_socklen_t>(bytes.size()));
}

Poco::Net::SocketAddress toSocketAddress(InetAddr const& address, int defaultPort) {
    return Poco::Net::SocketAddress(toIPAddress(address), portOf(address, defaultPort));
}

Poco::Net::SocketAddress toSocketAddressMappedUdp(InetAddr const& address, int defaultPort) {
    return Poco::Net::SocketAddress(toIPAddress(address),
                                    static_cast<Poco::UInt16>(platformUdpPort(portOf(address, defaultPort))));
}

Poco::Net::SocketAddress toSocketAddressMappedTcp(InetAddr const& address, int defaultPort) {
    return Poco::Net::SocketAddress(toIPAddress(address),
                                    static_cast<Poco::UInt16>(platformTcpPort(portOf(address, defaultPort))));
}

InetAddr fromIPAddress(Poco::Net::IPAddress const& address) {
    InetAddr result;
    result.set_addr(address.addr(), address.length());
    return result;
}

InetAddr fromSocketAddress(Poco::Net::SocketAddress const& address) {
    InetAddr result = fromIPAddress(address.host());
    result.set_port(address.port());
    return result;
}

int pocoSockfd(Poco::Net::Socket const& socket) {
    return static_cast<int>(socket.impl()->sockfd());
}

int pocoSockfd(Poco::Net::HTTPClientSession& session) {
    return pocoSockfd(session.socket());
}
