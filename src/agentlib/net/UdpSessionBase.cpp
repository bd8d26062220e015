#include "agentlib/net/UdpSessionBase.h"

#include <Poco/Exception.h>

#include "agentlib/net/PocoHelpers.h"
#include "agentlib/net/SessionMessages.h"
#include "agentlib/net/SocketOptions.h"

UdpSessionBase::~UdpSessionBase() = default;

void UdpSessionBase::preStart() {
    tell(m_owner, makeAddEndpointMessage(m_id), self());
    m_socket = std::make_shared<Poco::Net::MulticastSocket>();
    watch(m_owner);
}

void UdpSessionBase::openSocket(Poco::Net::SocketAddress::Family family) {
    auto socket = std::make_shared<Poco::Net::MulticastSocket>(family);
    applySocketOptionList(*socket, m_options);
    m_socket = socket;
}

void UdpSessionBase::setOptions(const SocketOptionList& options) {
    m_options = options;
    openSocket(Poco::Net::SocketAddress::IPv4);
}

void UdpSessionBase::send(const UdpPacket& packet) {
    Poco::Net::SocketAddress address = toSocketAddress(packet.target(), 0);
    if (pocoSockfd(*m_socket) < 0 || m_socket->address().family() != address.family()) openSocket(address.family());
    const std::string& payload = packet.payload();
    int sent = m_socket->sendTo(payload.data(), static_cast<int>(payload.size()), address, 0);
    // A datagram goes whole or not at all: a rest sent again would arrive as
    // a datagram of its own.
    if (sent != static_cast<int>(payload.size())) throw Poco::IOException("short datagram send");
}

void UdpSessionBase::receive(int, const UdpCommand& command) {
    if (command.msg_case() != UdpCommand::kSend) {
        unhandled();
        return;
    }
    try {
        send(command.send());
        sendAckNow(currentMessage());
    } catch (const std::exception&) {
        auto failed = newMessage(m_id);
        failed->protocol.mutable_v1()->mutable_udp_event()->mutable_command_failed()->CopyFrom(command);
        tell(m_owner, failed, self());
    }
}
