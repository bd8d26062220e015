#pragma once
// A bound UDP port as one requester sees it. It owns no socket: it asks the
// UDP manager for a place on the port's listener, relays the listener's
// events to its requester and passes the requester's send and unbind
// commands to the listener.

#include <memory>

#include "agent/v1/internal.pb.h"
#include "agent/v1/udp.pb.h"
#include "agentlib/actor/Actor.h"

class UdpBoundSession : public Actor {
public:
    using Actor::receive;

    static Props props(std::shared_ptr<ActorCell> owner, std::shared_ptr<ActorCell> requester, int id, int port,
                       std::shared_ptr<DomainInfo const> domain, std::shared_ptr<ActorCell> udpManager);
    UdpBoundSession(ActorRef owner, ActorRef requester, int32_t id, int32_t port,
                    std::shared_ptr<DomainInfo const> domain, ActorRef udpManager);

    void preStart() override;
    void receiveSingleton(std::shared_ptr<Message const> const& message) override;
    void receive(int id, const UdpProxyControl& control) override;
    void receive(int id, const UdpEvent& event) override;
    void receive(int id, const UdpCommand& command) override;
    void terminated() override;

private:
    void checkPortsAndRearm();
    // Tells the requester a copy of the current event under the session id.
    void relay();

    ActorRef m_owner;
    int32_t m_id;
    std::shared_ptr<DomainInfo const> m_domain;
    ActorRef m_udpManager;
    ActorRef m_listener;
    ActorRef m_requester;
    int32_t m_port;
    bool m_debugCheckPort = false;
    bool m_tracing = false;
};
