#include "agentlib/core/ProcessExit.h"
#include "agentlib/cloud/Agent.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <functional>
#include <limits>

#include <google/protobuf/stubs/common.h>

#include "agentlib/cloud/Association.h"
#include "agentlib/cloud/TenantUrl.h"
#include "agentlib/core/ActorAbortException.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/core/AgentHelpers.h"
#include "agentlib/core/Assert.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/cloud/PerformanceStats.h"
#include "agentlib/core/Storage.h"
#include "agentlib/core/StorageVolatile.h"

namespace {

uint32_t monotonicSeed() {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

Agent::MsgHelper::MsgHelper(AgentProtobuf::Op op) : Message(kInternalId) {
    ctx.mutable_gate_session()->set_id(kInternalId);
    agent().set_op(op);
}

Props Agent::props(GlobalWorkers workers, std::shared_ptr<DomainInfo const> domain, std::string tenantUrl,
                   Storage* statusStorage, Storage* agentIdStorage, bool throwOnExit) {
    return Props([=]() -> Actor* {
        return new Agent(workers, domain, tenantUrl, statusStorage, agentIdStorage, throwOnExit);
    });
}

Agent::Agent(GlobalWorkers workers, std::shared_ptr<DomainInfo const> domain, std::string tenantUrl,
             Storage* statusStorage, Storage* agentIdStorage, bool throwOnExit)
    : m_statusStorage(statusStorage),
      m_agentIdStorage(agentIdStorage),
      m_globalWorkers(std::move(workers)),
      m_domainInfo(std::move(domain)),
      m_tenantUrl(std::move(tenantUrl)),
      m_association(std::make_shared<Association>()),
      m_backoff(monotonicSeed()),
      m_actors(std::make_unique<ActorIds>()),
      m_oldActors(std::make_unique<ActorIds>()),
      m_connMinSeconds(std::numeric_limits<double>::max()),
      m_throwOnExit(throwOnExit),
      m_performanceStats(createPerformanceStats()) {
    GOOGLE_PROTOBUF_VERIFY_VERSION;
}

Agent::~Agent() noexcept(false) = default;

bool Agent::isMainAgent() const { return !m_domainInfo->has_parent() || m_domainInfo->parent().empty(); }

std::string Agent::describe() const {
    const std::string parent = isMainAgent() ? "(none)" : m_domainInfo->parent();
    return "(domain:" + m_domainInfo->domain() + " parent:" + parent + ")";
}

void Agent::setStatus(const std::string& key, const std::string& value) {
    if (m_statusStorage != nullptr) m_statusStorage->set(key, value);
}

std::string Agent::status(const std::string& key) {
    std::string value;
    if (m_statusStorage != nullptr && m_statusStorage->tryGetString(key, value)) return value;
    return "";
}

int64_t Agent::now() {
    return static_cast<int64_t>(std::time(nullptr));
}

void Agent::exitProcess(const std::string& reason, int status) {
    if (m_throwOnExit) throw ActorAbortException(reason);
    ::exitProcess(reason, status);
}

void Agent::preStart() {
    const std::string build = config().getString("build-version");
    const std::string effective = agentVersion();
    if (effective == build) {
        log(6, "Agent initializing (version " + build + ") " + describe());
    } else {
        log(6, "Agent initializing (version " + build + " override " + effective + ") " + describe());
    }
    config().addStorage(std::make_shared<StorageVolatile>(
        StorageVolatile::Values{{"domain-prefix", m_domainInfo->domain()}}));
    setStatus("approvalState", "0");
    setStatus("connectionState", "0");
    setStatus("connectionQuality", "0");
    if (isMainAgent()) {
        tell(self(), SendConnectionStateMetric(), self());
        tell(self(), SendMessageTallyMetric(), self());
    }
    createServiceChildren();
    readRetryConfig();
    writePingWatchdog();
    m_wantWebSocket = true;
    std::string agentId;
    if (m_agentIdStorage != nullptr) m_agentIdStorage->tryGetString("agent-id", agentId);
    if (isUuid(agentId)) {
        createWebSocket();
    } else {
        log(6, "No agent id found; getting a new one from the server");
        startAgentIdActor();
    }
}

ActorRef Agent::createServiceChild(const std::string& name, const std::function<Props()>& props,
                                   const DispatcherPtr& dispatcher) {
    // A subsystem this build lacks leaves its hook unset: the domain runs
    // without that service rather than not at all.
    try {
        Props made = props();
        if (!made) throw std::bad_function_call();
        return dispatcher ? actorOf(made, name, dispatcher) : actorOf(made, name);
    } catch (const std::bad_function_call&) {
        log(3, "Agent " + describe() + ": no actor kind for service " + name + "; running without it");
        return ActorRef();
    }
}

void Agent::createServiceChildren() {
    const GlobalWorkers& w = m_globalWorkers;
    const DispatcherPtr own;  // the agent's own dispatcher
    ActorRef nmap = createServiceChild(
        "NmapService", [&] { return ActorProps::nmapService(w.icmpWorker, w.platformActor, w.subnetMap); }, own);
    createServiceChild("PingService", [&] { return ActorProps::pingService(nmap); }, own);
    createServiceChild("HttpService", [] { return ActorProps::httpService(); }, w.serviceDispatcher);
    createServiceChild("TcpService", [] { return ActorProps::tcpService(); }, w.serviceDispatcher);
    ActorRef udp = createServiceChild(
        "UdpService", [&] { return ActorProps::udpService(m_domainInfo, w.udpManager); }, w.serviceDispatcher);
    createServiceChild("SshService", [] { return ActorProps::sshService(); }, w.serviceDispatcher);
    createServiceChild(
        "FtpService", [&] { return ActorProps::ftpService(w.ftpServer, m_domainInfo->domain()); },
        w.serviceDispatcher);
    createServiceChild(
        "RavlinService",
        [&] { return ActorProps::ravlinService(w.ravlinForwarderOld, w.ravlinForwarderNew, udp); },
        w.ravlinDispatcher);
    m_flowCollector = createServiceChild(
        "FlowdexCollector",
        [&] { return ActorProps::flowdexCollector(w.flowdexForwarderOld, w.flowdexForwarderNew, udp); },
        w.flowdexDispatcher);
    ActorRef snmpWorker = w.snmpWorker;
    if (simulatedBehavior()) {
        snmpWorker = createServiceChild(
            "DomainSnmpWorker_" + m_domainInfo->domain(), [] { return ActorProps::domainSnmpWorker(); }, own);
    }
    createServiceChild("SnmpService", [&] { return ActorProps::snmpService(snmpWorker); }, own);
}

void Agent::startAgentIdActor() {
    ACTOR_ASSERT(!m_agentIdActor);
    m_agentIdActor = actorOf(ActorProps::agentIdActor(m_tenantUrl, m_domainInfo->secret()), "AgentId");
    watch(m_agentIdActor);
    m_pingEnabled = false;
}

void Agent::stopAgentIdActor() {
    if (!m_agentIdActor) return;
    unwatch(m_agentIdActor);
    // It would keep asking and might hand over a late id.
    tell(m_agentIdActor, POISON_PILL, self());
    m_agentIdActor.reset();
}

ActorRef Agent::startUpgrader() {
    if (!m_upgrader) {
        m_upgrader = watch(actorOf(ActorProps::upgradeActor(), "Upgrader"));
    }
    return m_upgrader;
}

void Agent::requestShutdownChildren() {
    tell(parent(),
         makeDomainInfoMessage(DomainInfo::SHUTDOWN_CHILDREN, m_domainInfo->domain(), m_domainInfo->secret(),
                               m_domainInfo->parent(), m_domainInfo->parent_uuid()),
         self());
}

void Agent::sendAgentState(int state) {
    const ActorRef targets[] = {m_flowCollector, m_globalWorkers.flowdexForwarderNew,
                                m_globalWorkers.ravlinForwarderNew};
    for (const ActorRef& target : targets) {
        auto message = newMessage(Message::kInternalId);
        message->ctx.mutable_gate_session()->set_id(Message::kInternalId);
        message->protocol.mutable_v1()->mutable_internal()->mutable_agent_state()->set_state(
            static_cast<AgentState::State>(state));
        tell(target, message, self());
    }
}

void Agent::tellWebSocket(int op, std::optional<int64_t> seq) {
    auto message = newMessage(Message::kInternalId);
    message->ctx.mutable_gate_session()->set_id(Message::kInternalId);
    WebSocketControl* control = message->protocol.mutable_v1()->mutable_internal()->mutable_websocket_control();
    control->set_op(static_cast<WebSocketControl::Op>(op));
    if (seq) control->set_seq(*seq);
    tell(m_webSocketActor, message, self());
}

void Agent::postStop() {
    m_actors->clear();
    m_oldActors->clear();
    m_sessions.clear();
    m_halfClosed.clear();
    m_agentIdActor.reset();
    m_webSocketActor.reset();
    m_stoppingWebSocket.reset();
    m_upgrader.reset();
}

void Agent::receive(const AgentProtobuf& message) {
    const ActorRef from = sender();
    if (from && from == m_webSocketActor && message.op() != AgentProtobuf::CONNECTED &&
        message.op() != AgentProtobuf::DISCONNECTED) {
        // Only the link's own reports come from it; anything else is a
        // cloud record that got this far and must not drive the agent.
        log(3, "Agent " + describe() + ": ignoring internal op " + std::to_string(message.op()) + " from the link");
        return;
    }
    switch (message.op()) {
        case AgentProtobuf::CONNECTED:
            if (from == m_webSocketActor) connected();
            return;
        case AgentProtobuf::ADD_ENDPOINT:
            addSession(message.session(), from);
            return;
        case AgentProtobuf::SEND_PING:
            sendPing();
            return;
        case AgentProtobuf::RETRY_WEBSOCKET:
            createWebSocket();
            return;
        case AgentProtobuf::DISCONNECTED:
            if (from == m_webSocketActor) disconnected();
            return;
        case AgentProtobuf::CHECK_OLD_ACTORS:
            if (m_webSocketActor && message.cookie() == nameOf(m_webSocketActor)) checkOldActors(false);
            return;
        case AgentProtobuf::PERFORMANCE_REPORT:
            m_performanceReportScheduled = false;
            sendPerformanceReport();
            return;
        case AgentProtobuf::FORGET_HALF_CLOSED:
            forgetHalfClosed(message.session());
            return;
        default:
            return;
    }
}

void Agent::terminated() {
    const ActorRef ended = sender();
    if (!ended) return;
    if (ended == m_stoppingWebSocket) {
        m_stoppingWebSocket.reset();
        if (m_createAfterStop) {
            m_createAfterStop = false;
            createWebSocket();
        }
        return;
    }
    if (ended == m_webSocketActor) {
        webSocketEnded();
        return;
    }
    if (ended == m_upgrader) {
        log(6, "Agent upgrade actor died");
        m_upgrader.reset();
        return;
    }
    auto registered = m_actors->find(ended);
    if (registered != m_actors->end()) {
        const int32_t id = registered->second;
        if (id > 0) {
            sessionEnded(id, ended);
            return;
        }
        exitProcess("registered known app Service " + pathOf(ended) + " died; terminating.", 1);
    }
    auto old = m_oldActors->find(ended);
    if (old != m_oldActors->end()) {
        m_oldActors->erase(old);
        return;
    }
    exitProcess("unregistered child Actor " + pathOf(ended) + " died; terminating.", 1);
}
