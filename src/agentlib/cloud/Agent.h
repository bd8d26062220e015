#pragma once
// The actor that stands for one tenant domain on the cloud link. It owns the
// domain's service actors and the cloud WebSocket actor, routes every cloud
// message to the session actor registered under its id and every reply back,
// holds replies while the link is being negotiated, runs the gate protocol,
// keeps the link alive with gate pings, reconnects it, and sends the
// periodic interface list, performance report and health metrics.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agentlib/actor/Actor.h"
#include "agentlib/core/ExponentialBackoff.h"
#include "agentlib/runtime_services/GlobalWorkers.h"
#include "agentlib/runtime_services/NamedTick.h"

class Association;
class DomainInfo;
class PerformanceStats;
class Storage;

class Agent : public Actor {
public:
    using Actor::receive;

    // Internal control message: id and gate session -1001, internal `agent` with `op`.
    class MsgHelper : public Message {
    public:
        explicit MsgHelper(AgentProtobuf::Op op);
        AgentProtobuf& agent() { return *protocol.mutable_v1()->mutable_internal()->mutable_agent(); }
    };

    // Ordered by the cell's address, as the reverse session map is.
    using ActorIds = std::map<ActorRef, int32_t, std::owner_less<ActorRef>>;

    static Props props(GlobalWorkers workers, std::shared_ptr<DomainInfo const> domain, std::string tenantUrl,
                       Storage* statusStorage, Storage* agentIdStorage, bool throwOnExit);

    Agent(GlobalWorkers workers, std::shared_ptr<DomainInfo const> domain, std::string tenantUrl,
          Storage* statusStorage, Storage* agentIdStorage, bool throwOnExit);
    ~Agent() noexcept(false) override;

    void preStart() override;
    void postStop() override;
    void receiveSingleton(std::shared_ptr<Message const> const& message) override;
    void receive(int id, const GateMsg& message) override;
    void receive(const TestProtobuf& message) override;
    void receive(const AgentProtobuf& message) override;
    void unhandled() override;
    void terminated() override;

    // "(domain:<domain> parent:<parent or (none)>)".
    std::string describe() const;
    // Ends the process with `status` (or, for tests, only this actor).
    [[noreturn]] void exitProcess(const std::string& reason, int status);

    // A gate log_message of the calling actor for the cloud, id 0.
    static std::shared_ptr<Message> logMessage(int level, const std::string& text);

    // The named timers, compared by identity.
    static constinit inline const NamedTick GetNewIps{"GetNewIps"};
    static constinit inline const NamedTick SendConnectionStateMetric{"SendConnectionStateMetric"};
    static constinit inline const NamedTick SendMessageTallyMetric{"SendMessageTallyMetric"};

private:
    // Wall-clock seconds: the link's ping, pong and traffic times.
    static int64_t now();
    bool isMainAgent() const;
    void setStatus(const std::string& key, const std::string& value);
    std::string status(const std::string& key);
    void createServiceChildren();
    ActorRef createServiceChild(const std::string& name, const std::function<Props()>& props,
                                const DispatcherPtr& dispatcher);
    void startAgentIdActor();
    void stopAgentIdActor();
    ActorRef startUpgrader();
    void requestShutdownChildren();
    void sendAgentState(int state);
    void tellWebSocket(int op, std::optional<int64_t> seq = std::nullopt);

    // Routing and the suspend queue.
    void routeToSession(int32_t id, const MessagePtr& message);
    bool validSessionSender(int32_t id, const ActorRef& actor);
    void addSession(int32_t id, const ActorRef& actor);
    void forgetSession(int32_t id, const ActorRef& actor);
    void sessionEnded(int32_t id, const ActorRef& actor);
    void cloudClosedSession(int32_t id);
    void forgetHalfClosed(int32_t id);
    void sendToCloud(const MessagePtr& message);
    // Keeps a message for the cloud in the suspend queue, in order.
    void holdForCloud(const MessagePtr& message);
    void flushSuspendQueue();
    // At a new association: what the queue held for sessions is lost.
    void dropSuspendQueue();
    // Once the new association is up: each session whose replies were lost
    // is closed towards the cloud, so that its stream has no silent hole.
    void closeSessionsWithLostReplies();
    // Cloud messages for sessions wait while the link is full.
    void routeFromCloud(const MessagePtr& message);
    void releaseHeldRequests();
    void resetSessions();
    void checkOldActors(bool exit);
    // Builds nothing unless the level shows it: it runs for every record.
    void traceMessage(std::string_view prefix, const Message& message);

    // Gate protocol.
    void gateCase(const GateMsg& gate);
    void tryLater(const GateMsg& gate);
    void continueNegotiation();
    void associate(const Associate& associate);
    void newAssociation(int64_t id);
    void cloudSequence(const GateSequence& sequence);
    void getNewAgentId();
    void newAgentId(const std::string& id);
    void approved();
    void notApproved();
    void childAgent(const MspChildInfo& child, bool launch);
    void disabled();
    void command(const Cmd& cmd);
    void upgrade(const GateMsg& gate);

    // Gate pings, the WebSocket actor and reconnection.
    void startPinging();
    void sendPing();
    void handlePong(const Message& message, const GatePingPong* pong);
    int32_t resetPingAttempts();
    void writePingWatchdog();
    void createWebSocket();
    void stopWebSocket();
    void retryWebSocket(bool now, bool backoff);
    void retryWebSocketAfter(int64_t delayMs);
    void readRetryConfig();
    void webSocketEnded();
    void websocketDisconnected();
    void connected();
    void disconnected();
    void clearLinkTimes();

    // Timers.
    void sendInterfaceList();
    void sendConnectionStateMetric();
    void sendMessageTallyMetric();
    void schedulePerformanceReport();
    void sendPerformanceReport();

    Storage* m_statusStorage;
    Storage* m_agentIdStorage;
    GlobalWorkers m_globalWorkers;
    std::shared_ptr<DomainInfo const> m_domainInfo;
    std::string m_tenantUrl;
    std::shared_ptr<Association> m_association;
    ActorRef m_webSocketActor;
    // A WebSocket actor told to stop whose end has not come yet: the next
    // one starts only after it, so two never share the association's frames.
    ActorRef m_stoppingWebSocket;
    bool m_createAfterStop = false;
    ActorRef m_flowCollector;
    ExponentialBackoff m_backoff;
    ActorRef m_agentIdActor;
    ActorRef m_upgrader;
    std::map<int32_t, ActorRef> m_sessions;
    std::set<int32_t> m_halfClosed;
    std::unique_ptr<ActorIds> m_actors;
    std::unique_ptr<ActorIds> m_oldActors;
    double m_connTotalSeconds = 0;
    double m_connMinSeconds;
    double m_connMaxSeconds = 0;
    int64_t m_connected = 0;
    int64_t m_lastPingSent = 0;
    int64_t m_lastPongReceived = 0;
    int64_t m_lastCloudSent = 0;
    int64_t m_lastCloudReceived = 0;
    int32_t m_pingSequence = 0;
    int32_t m_pingAttempts = 0;
    int32_t m_sequenceLag = 0;
    int32_t m_attemptLag = 0;
    int32_t m_lastPongSequence = -1;
    int32_t m_lastPongAttempt = -1;
    uint32_t m_connCount = 0;
    bool m_wantWebSocket = false;
    bool m_pingEnabled = false;
    bool m_selfPingScheduled = false;
    bool m_throwOnExit;
    bool m_suspended = true;
    std::deque<MessagePtr> m_suspendQueue;
    // Bytes of the queued messages, also published in the association.
    uint64_t m_suspendBytes = 0;
    // Sessions (by id) whose held replies a new association dropped.
    std::set<int32_t> m_lostReplySessions;
    // The cloud's messages for sessions, held while the link is full.
    std::deque<MessagePtr> m_heldRequests;
    std::string m_approvalState = "0";
    bool m_disconnectNotified = false;
    bool m_performanceReportScheduled = false;
    std::unique_ptr<PerformanceStats> m_performanceStats;
    // Ping settings, read once per agent at its first use.
    int32_t m_pingInterval = 0;
    int32_t m_pingMaxMissed = 0;
    int32_t m_pingMaxLag = 0;
    // Interface-list ticks under way: each associate starts the cycle anew,
    // and a tick that finds a later one under way is dropped, so one cycle runs.
    uint32_t m_ipsTicksPending = 0;
    std::shared_ptr<Message const> m_pingMessage;
};
