#include "agentlib/scan/IcmpSocket.h"

#include <Poco/Exception.h>
#include <Poco/Net/RawSocketImpl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

// A ping socket held as a RawSocket, so the worker and the select engine
// treat both kinds alike.
class PingSocket : public Poco::Net::RawSocket {
public:
    explicit PingSocket(int fd) : Poco::Net::RawSocket(new Poco::Net::RawSocketImpl(fd)) {}
};

}  // namespace

IcmpChannel openIcmpChannel() {
    IcmpChannel channel;
    try {
        channel.socket = std::make_shared<Poco::Net::RawSocket>(Poco::Net::SocketAddress::IPv4, IPPROTO_ICMP);
        channel.socket->setBlocking(false);
        channel.mode = IcmpSocketMode::Raw;
        return channel;
    } catch (const Poco::Exception& e) {
        channel.socket.reset();
        channel.problem = e.displayText();
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        channel.problem += "; ping socket: " + std::string(std::strerror(errno));
        return channel;
    }
    try {
        channel.socket = std::make_shared<PingSocket>(fd);
        channel.socket->setBlocking(false);
        channel.mode = IcmpSocketMode::EchoOnly;
    } catch (const Poco::Exception& e) {
        channel.socket.reset();
        channel.problem += "; ping socket: " + e.displayText();
    }
    return channel;
}
