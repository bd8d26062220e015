#pragma once
// The agent-control channel of one tenant domain: a second WebSocket to the
// tenant, not signed with a token but logged in inside the channel by a
// challenge/response worker. Once logged in the actor pings the cloud, hands
// the routed SNMP and HTTP requests it receives to its own service children,
// answers echo requests, and sends every outgoing routed message in batched
// v2 frames. It reconnects with back-off, and tears the channel down when
// the domain's agent id changes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agentlib/actor/Actor.h"
#include "agentlib/cloud/RoutedTxQueue.h"
#include "agentlib/core/ExponentialBackoff.h"
#include "agentlib/runtime_services/GlobalWorkers.h"
#include "agentlib/runtime_services/NamedTick.h"

class Storage;
class StorageChangeTick;

class AgentController : public Actor {
public:
    using Actor::receive;

    static Props props(GlobalWorkers const& workers, std::shared_ptr<DomainInfo const> domainInfo,
                       Storage* agentIdStorage);

    AgentController(GlobalWorkers workers, std::shared_ptr<DomainInfo const> domainInfo, Storage* agentIdStorage);

    void preStart() override;
    void postStop() override;
    void receiveSingleton(std::shared_ptr<Message const> const& message) override;
    void receive(int id, const TcpEvent& event) override;
    void receive(const AgentProtobuf& message) override;
    void receive(const agent::auth::v1::AuthMsg& message) override;
    void receive(const agent::v2::CloudContext& ctx, const agent::v2::ControlMsg& message) override;
    void receive(const agent::v2::CloudContext& ctx, const agent::v2::HttpMsg& message) override;
    void receive(const agent::v2::CloudContext& ctx, const agent::v2::SnmpMsg& message) override;
    void terminated() override;

    void queueOutgoing(std::shared_ptr<Message const> message);
    void flushTxq();
    void echoResponse(const std::string& echo, agent::v2::AgentMsg* out);

    // The named timers, compared by identity.
    static constinit inline const NamedTick ConnectWebsocket{"ConnectWebsocket"};
    static constinit inline const NamedTick SendPing{"SendPing"};
    static constinit inline const NamedTick FlushTxqToCloud{"FlushTxqToCloud"};
    static constinit inline const NamedTick CheckAgentId{"CheckAgentId"};

private:
    void initBackoff();
    std::string readAgentId();
    bool tryConnect();
    void connected();
    void received(const std::string& bytes);
    void sendPing();
    void pingTick();
    void checkAgentId();
    // Tells the channel's socket to close with a close frame, then to stop.
    void closeWebSocket();
    void retryConnection(const std::string& why);
    ActorRef createHttpService();
    void forwardRequest(const ActorRef& service);
    std::string domain() const;

    ActorRef m_webSocket;
    ActorRef m_authWorker;
    ActorRef m_httpService;
    ActorRef m_snmpService;
    GlobalWorkers m_globalWorkers;
    ExponentialBackoff m_backoff;
    Storage* m_agentIdStorage;
    std::shared_ptr<DomainInfo const> m_domainInfo;
    int64_t m_connectedAt;
    bool m_authenticated = false;
    int64_t m_pingSequence = 0;
    int64_t m_lastPongSequence = 0;
    RoutedTxQueue m_txQueue;
    bool m_flushScheduled = false;
    std::string m_agentId;
    bool m_pollingAgentId = false;
    std::shared_ptr<StorageChangeTick> m_agentIdTick;
    // One SendPing chain for the actor's life: a login soon after a short
    // connection must not start a second chain beside the first one's
    // pending tick.
    bool m_pingTimerPending = false;
    int64_t m_lastPingAt = 0;
    // Workers of ended connections, until their own end is reported.
    std::vector<ActorRef> m_retiredAuthWorkers;
};
