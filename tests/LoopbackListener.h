#pragma once
// Loopback sockets for tests, bound without address or port reuse: Poco's
// binding constructors turn both on, and two tests must never be handed one
// port.

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <string>

// A listener on `address` at an ephemeral port.
template <class S>
S loopbackListener(S socket, const std::string& address = "127.0.0.1") {
    socket.bind(Poco::Net::SocketAddress(address, 0), false, false);
    socket.listen(64);
    return socket;
}

inline Poco::Net::ServerSocket loopbackListener() { return loopbackListener(Poco::Net::ServerSocket()); }

// A TCP port of 127.0.0.1 nothing listens on: bound for a moment, then freed.
inline int closedLoopbackTcpPort() {
    Poco::Net::ServerSocket probe;
    probe.bind(Poco::Net::SocketAddress("127.0.0.1", 0), false, false);
    return probe.address().port();
}
