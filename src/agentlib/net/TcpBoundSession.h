#pragma once
// A TCP port the cloud asked the agent to listen on: registers its session
// id, binds and listens, reports the bound address (the real port when 0 was
// asked) and turns each accepted connection into a child connection actor
// with an id of its own.

#include <Poco/Net/ServerSocket.h>

#include <cstdint>
#include <memory>
#include <set>

#include "agent/v1/tcp.pb.h"
#include "agentlib/actor/Actor.h"
#include "agentlib/runtime_services/NamedTick.h"

template <class S>
class TcpBoundSession : public Actor {
public:
    using Actor::receive;

    static constexpr int kBacklog = 64;

    static Props props(std::shared_ptr<ActorCell> handler, int id);
    TcpBoundSession(ActorRef handler, int32_t id);
    ~TcpBoundSession() override;

    void preStart() override;
    void postStop() override;
    void receive(int id, const TcpProxyControl& control) override;
    void receive(const SelecterMessage& reply) override;
    void receiveSingleton(std::shared_ptr<Message const> const& message) override;
    void terminated() override;

    // A retry of accept after the process ran out of descriptors.
    static constinit inline const NamedTick AcceptRetry{"AcceptRetry"};
    static constexpr int64_t kAcceptRetryMs = 1000;
    static constexpr int64_t kWarningIntervalMs = 60000;
    static constexpr int32_t kDefaultMaxPendingConnections = 1024;

private:
    void bind(const TcpBind& request);
    void failBind(const TcpBind& request);
    // false when accepting must wait for free descriptors.
    bool accept();
    // Asks for the next connection unless accepting waits.
    void resume();
    void warnAcceptFailed(int code, const std::string& text);

    ActorRef m_handler;
    int32_t m_id;
    std::shared_ptr<S> m_serverSocket;
    bool m_selectPending = false;
    bool m_retryPending = false;
    // Accepted connections whose handler has not registered yet: each holds
    // a descriptor for up to the register time-out.
    std::set<ActorRef> m_unregistered;
    size_t m_maxPending;
    int64_t m_lastWarningMs = 0;
    uint64_t m_suppressedWarnings = 0;
};

extern template class TcpBoundSession<Poco::Net::ServerSocket>;
