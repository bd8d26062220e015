#pragma once
// The agent's entry point for the cloud's UDP work, registered under the
// fixed endpoint -2. Each request makes one session child that takes the
// request over. Live bound sessions are limited per tenant domain
// ("UdpService.max-bound-sessions"); a request over the limit goes to a
// short-lived fail session that answers with a failed bind. Once per period
// the service reports how many bound sessions ended for lack of datagrams.

#include <memory>

#include "agent/v1/internal.pb.h"
#include "agent/v1/udp.pb.h"
#include "agentlib/actor/Actor.h"

class UdpService : public Actor {
public:
    using Actor::receive;

    static constexpr int32_t kEndpointId = -2;

    static Props props(std::shared_ptr<DomainInfo const> domain, std::shared_ptr<ActorCell> udpManager);
    UdpService(std::shared_ptr<DomainInfo const> domain, ActorRef udpManager)
        : m_domain(std::move(domain)), m_udpManager(std::move(udpManager)) {}

    void preStart() override;
    void receiveSingleton(std::shared_ptr<Message const> const& message) override;
    void receive(int id, const UdpProxyControl& control) override;
    void terminated() override;

private:
    void createBoundSession(const UdpCreateBoundSession& create);
    void scheduleTimeoutLogging();

    std::shared_ptr<DomainInfo const> m_domain;
    int32_t m_boundSessions = 0;
    ActorRef m_udpManager;
};
