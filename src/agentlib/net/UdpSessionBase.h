#pragma once
// A UDP session with a socket of its own that sends datagrams to the target
// each command names. The socket takes the family of the target it sends to,
// with the session's options applied whenever it is opened.

#include <Poco/Net/MulticastSocket.h>

#include <memory>

#include "agent/v1/udp.pb.h"
#include "agentlib/actor/Actor.h"

class UdpSessionBase : public Actor {
public:
    using Actor::receive;

    UdpSessionBase(ActorRef owner, int32_t id) : m_owner(std::move(owner)), m_id(id) {}
    ~UdpSessionBase() override;

    void preStart() override;
    void receive(int id, const UdpCommand& command) override;

protected:
    // Keeps the options and applies them to the socket open now (IPv4 at
    // first) and to every socket opened later for another family.
    void setOptions(const SocketOptionList& options);

    ActorRef m_owner;
    int32_t m_id;
    std::shared_ptr<Poco::Net::MulticastSocket> m_socket;

private:
    void openSocket(Poco::Net::SocketAddress::Family family);
    void send(const UdpPacket& packet);

    SocketOptionList m_options;
};
