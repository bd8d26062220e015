#pragma once
// Tests, over and over, whether the agent can reach the tenant's health
// endpoint: resolves its host name, opens a WebSocket to the
// connection-test socket, logs in and waits for one pong, then closes it.
// The outcome of the last completed test goes to the parent (the health
// reporter) every metric interval as two metrics, host name first.

#include <memory>

#include "agentlib/actor/Actor.h"
#include "agentlib/runtime_services/NamedTick.h"
#include "agentlib/core/ExponentialBackoff.h"
#include "agentlib/health/HealthChannel.h"

class ConnectionMonitor : public Actor {
public:
    using Actor::receive;

    static Props props(std::shared_ptr<ActorCell> parent);
    explicit ConnectionMonitor(ActorRef parent);

    void preStart() override;
    void postStop() override;
    void receiveSingleton(std::shared_ptr<Message const> const& message) override;
    void receive(int id, const TcpEvent& event) override;
    void receive(int id, const PingMsg& message) override;
    void receive(const HealthMsg& message) override;
    void receive(const agent::auth::v1::AuthMsg& message) override;
    void terminated() override;

    static constinit inline const NamedTick ConnectWebsocket{"ConnectWebsocket"};
    static constinit inline const NamedTick SendCachedMetrics{"SendCachedMetrics"};

private:
    bool resolveHostname(const std::string& host);
    void received(const std::string& bytes);
    void sendCachedMetrics();
    void completeIfDone();
    void testEnded(bool loggedIn);

    HealthChannel m_channel;
    ActorRef m_parent;
    ExponentialBackoff m_backoff;
    bool m_resolved = false;
    bool m_pongSeen = false;
    int m_connectionResult;
    int m_hostnameResult;
};
