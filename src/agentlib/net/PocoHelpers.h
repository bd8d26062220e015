#pragma once
// Conversions between the cloud's address type and the socket library's, and
// the native handle of a socket (what readiness requests carry).

#include <Poco/Net/IPAddress.h>
#include <Poco/Net/Socket.h>
#include <Poco/Net/SocketAddress.h>

#include "agent/v1/common.pb.h"

namespace Poco::Net {
class HTTPClientSession;
}

// From the `addr` bytes (4: IPv4, 16: IPv6); port, mask and host name are
// ignored. Other lengths, a host name alone included, throw
// Poco::InvalidArgumentException "Invalid address length passed to IPAddress()".
Poco::Net::IPAddress toIPAddress(InetAddr const& address);
// With `port` when set, else defaultPort; cut to 16 bits.
Poco::Net::SocketAddress toSocketAddress(InetAddr const& address, int defaultPort);
// The same, then the port through platformUdpPort / platformTcpPort; for
// sockets this system binds for itself.
Poco::Net::SocketAddress toSocketAddressMappedUdp(InetAddr const& address, int defaultPort);
Poco::Net::SocketAddress toSocketAddressMappedTcp(InetAddr const& address, int defaultPort);

// Only `addr` set.
InetAddr fromIPAddress(Poco::Net::IPAddress const& address);
// `addr` and `port` set.
InetAddr fromSocketAddress(Poco::Net::SocketAddress const& address);

// The socket's descriptor.
int pocoSockfd(Poco::Net::Socket const& socket);
// The descriptor of the session's socket.
int pocoSockfd(Poco::Net::HTTPClientSession& session);
