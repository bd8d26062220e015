#include "agentlib/net/SocketOptions.h"

#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetworkInterface.h>

#include "agentlib/core/Log.h"
#include "agentlib/schemas/DebugString.h"

namespace {

// The first up, non-loopback, multicast-capable interface with a unicast
// address of the group's family.
bool firstInterfaceFor(const Poco::Net::IPAddress& group, Poco::Net::NetworkInterface& found) {
    for (const auto& [index, interface] : Poco::Net::NetworkInterface::map(true, false)) {
        if (interface.isLoopback() || !interface.supportsMulticast() || interface.isPointToPoint()) continue;
        bool v4 = group.family() == Poco::Net::IPAddress::IPv4;
        if (v4 ? !interface.supportsIPv4() : !interface.supportsIPv6()) continue;
        if (!interface.firstAddress(group.family()).isUnicast()) continue;
        found = interface;
        return true;
    }
    return false;
}

}  // namespace

void applySocketOption(Poco::Net::Socket& socket, SocketOption const& option) {
    switch (option.opt_case()) {
        case SocketOption::kRcvbuf:
            socket.setReceiveBufferSize(option.rcvbuf());
            break;
        case SocketOption::kReuseaddr:
            socket.setReuseAddress(option.reuseaddr());
            break;
        case SocketOption::kSndbuf:
            socket.setSendBufferSize(option.sndbuf());
            break;
        case SocketOption::kKeepalive:
            socket.setKeepAlive(option.keepalive());
            break;
        case SocketOption::kOobinline:
            socket.setOOBInline(option.oobinline());
            break;
        case SocketOption::kTcpNodelay:
            socket.setNoDelay(option.tcp_nodelay());
            break;
        default:
            if (logLevel() >= 4) log(4, "Socket option " + shortDebugString(option, -1) + " not supported");
            break;
    }
}

void applySocketOptionList(Poco::Net::MulticastSocket& socket, SocketOptionList const& options) {
    for (const SocketOption& option : options.options()) {
        switch (option.opt_case()) {
            case SocketOption::kBroadcast:
                socket.setBroadcast(option.broadcast());
                break;
            case SocketOption::kJoinGroup: {
                Poco::Net::IPAddress group(option.join_group());
                Poco::Net::NetworkInterface interface;
                if (firstInterfaceFor(group, interface)) {
                    socket.joinGroup(group, interface);
                } else {
                    // No candidate: the system picks one by its routes.
                    socket.joinGroup(group);
                }
                break;
            }
            default:
                applySocketOption(socket, option);
                break;
        }
    }
}
