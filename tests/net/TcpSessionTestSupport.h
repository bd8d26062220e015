#pragma once
// Message builders and a loopback peer for the TCP session tests.

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <string>

#include "agentlib/net/PocoHelpers.h"
#include "net/SessionTestSupport.h"

inline InetAddr loopback(int port, const std::string& ip = "127.0.0.1") {
    return fromSocketAddress(Poco::Net::SocketAddress(ip, static_cast<Poco::UInt16>(port)));
}

inline std::shared_ptr<Message> connectRequest(int id, int port, bool tls = false, bool noCert = false,
                                               int sendBuffer = 0) {
    auto message = newMessage(-1);
    TcpCreateConnectSession* create =
        message->protocol.mutable_v1()->mutable_tcp_proxy_control()->mutable_create_connect_session();
    create->set_create_for(id);
    *create->mutable_connect()->mutable_remote_address() = loopback(port);
    create->mutable_connect()->set_pull_mode(false);
    if (tls) create->set_use_tls(true);
    if (noCert) create->set_no_cert_validation(true);
    if (sendBuffer > 0) create->mutable_connect()->add_options()->set_sndbuf(sendBuffer);
    return message;
}

inline std::shared_ptr<Message> registerCommand(int id, bool keepOpen) {
    auto message = newMessage(id);
    TcpRegister* reg = message->protocol.mutable_v1()->mutable_tcp_command()->mutable_register_();
    reg->set_keep_open_on_peer_closed(keepOpen);
    reg->set_use_resume_writing(false);
    return message;
}

inline std::shared_ptr<Message> writeCommand(int id, std::string bytes, const ActorRef& ackTo = ActorRef()) {
    auto message = newMessage(id);
    message->protocol.mutable_v1()->mutable_tcp_command()->set_write(std::move(bytes));
    message->ackTo = ackTo;
    return message;
}

inline std::shared_ptr<Message> closeCommand(int id, TcpCloseCommand command) {
    auto message = newMessage(id);
    message->protocol.mutable_v1()->mutable_tcp_command()->set_close_command(command);
    return message;
}

inline TcpConnectionClosed::Reason closedReason(const Received& item) {
    return item.message->v1().tcp_event().connection_closed().reason();
}

// Reads exactly `size` bytes (or until the peer's end) with a hang guard.
inline std::string readExactly(Poco::Net::StreamSocket& socket, size_t size) {
    socket.setReceiveTimeout(Poco::Timespan(60, 0));
    std::string out;
    std::string buffer(65536, '\0');
    while (out.size() < size) {
        int n = socket.receiveBytes(buffer.data(), static_cast<int>(std::min(buffer.size(), size - out.size())));
        if (n <= 0) break;
        out.append(buffer.data(), static_cast<size_t>(n));
    }
    return out;
}

// A pattern that shows misplaced or repeated parts.
inline std::string patternBytes(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 65536) & 0xff);
    return out;
}
