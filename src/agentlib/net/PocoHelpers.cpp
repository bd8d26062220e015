#include "agentlib/net/PocoHelpers.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/SocketImpl.h>

#include <cstdint>

#include "agentlib/net/PlatformPorts.h"

namespace {

// 16 address bytes and a 4-byte scope id.
constexpr size_t kScopedIpv6Length = 20;

Poco::UInt16 portOf(InetAddr const& address, int defaultPort) {
    return static_cast<Poco::UInt16>(address.has_port() ? address.port() : defaultPort);
}

}  // namespace

Poco::Net::IPAddress toIPAddress(InetAddr const& address) {
    const std::string& bytes = address.addr();
    if (bytes.size() == kScopedIpv6Length) {
        // A link-local IPv6 address reaches its peer only through its interface.
        Poco::UInt32 scope = 0;
        for (size_t i = 16; i < kScopedIpv6Length; ++i) scope = (scope << 8) | static_cast<unsigned char>(bytes[i]);
        return Poco::Net::IPAddress(bytes.data(), 16, scope);
    }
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
    std::string bytes(static_cast<const char*>(address.addr()), address.length());
    if (address.family() == Poco::Net::IPAddress::IPv6 && address.scope() != 0) {
        // The scope follows the 16 address bytes in network order, as the
        // SNMP engine writes scoped addresses.
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((address.scope() >> shift) & 0xff));
    }
    result.set_addr(bytes);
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
