// The gate channel (session 0): negotiation after each connection, the
// association and its confirmations, approval, agent ids, child agents,
// Telnet, commands and upgrades.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ctime>

#include "agentlib/cloud/Agent.h"
#include "agentlib/cloud/Association.h"
#include "agentlib/cloud/Authentication.h"
#include "agentlib/cloud/HostLabel.h"
#include "agentlib/cloud/TenantUrl.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/core/AgentHelpers.h"
#include "agentlib/core/Assert.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/cloud/PerformanceStats.h"
#include "agentlib/core/Storage.h"

void Agent::receive(int id, const GateMsg& gate) {
    const MessagePtr message = currentMessage();
    const ActorRef from = sender();
    traceMessage("cloud -> ", *message);
    if (from != self()) {
        m_lastCloudReceived = now();
        if (gate.has_pong()) {
            if (id != 0) {
                routeToSession(id, message);
            } else {
                handlePong(*message, &gate.pong());
            }
            return;
        }
        handlePong(*message, nullptr);
    }
    if (id != 0) {
        routeToSession(id, message);
        return;
    }
    gateCase(gate);
}

void Agent::gateCase(const GateMsg& gate) {
    switch (gate.msg_case()) {
        case GateMsg::kTryLater: return tryLater(gate);
        case GateMsg::kContinue: return continueNegotiation();
        case GateMsg::kGetNewAgentId: return getNewAgentId();
        case GateMsg::kPong: return handlePong(*currentMessage(), &gate.pong());
        case GateMsg::kAgentIsApproved: return approved();
        case GateMsg::kAgentIsNotApproved: return notApproved();
        case GateMsg::kNewAgentId: return newAgentId(gate.new_agent_id());
        case GateMsg::kSessionClosed: return cloudClosedSession(gate.session_closed());
        case GateMsg::kLaunchChildAgent: return childAgent(gate.launch_child_agent(), true);
        case GateMsg::kShutdownChildAgent: return childAgent(gate.shutdown_child_agent(), false);
        case GateMsg::kAgentIsDisabled: return disabled();
        case GateMsg::kTelnetEnable:
            tell(m_globalWorkers.telnetService, currentMessage(), self());
            return;
        case GateMsg::kTelnetStatus:
        case GateMsg::kCmdOutput:
        case GateMsg::kLogMessage:
            sendToCloud(currentMessage());
            return;
        case GateMsg::kCloudSequence: return cloudSequence(gate.cloud_sequence());
        case GateMsg::kAssociate: return associate(gate.associate());
        case GateMsg::kCmd: return command(gate.cmd());
        case GateMsg::kGetVersionSource:
        case GateMsg::kGetNewVersion:
        case GateMsg::kUpgrade:
            return upgrade(gate);
        default:
            logUnhandled(this, currentMessage());
            return;
    }
}

void Agent::tryLater(const GateMsg& gate) {
    const int64_t requested = gate.try_later().has_delayinmillis() ? gate.try_later().delayinmillis() : 0;
    // A negative delay is no delay; one past what a timer takes is the
    // longest it takes, never a reason to drop the link.
    const int64_t longest = std::numeric_limits<int32_t>::max();
    if (requested > longest && logLevel() >= 4) {
        log(4, "try_later delay " + std::to_string(requested) + "ms is out of range; waiting " +
                   std::to_string(longest) + "ms");
    }
    const int64_t delay = std::clamp<int64_t>(requested, 0, longest);
    log(6, "Cloud told us to try again later in " + std::to_string(delay) + "ms");
    m_pingEnabled = false;
    if (m_agentIdActor) {
        stopAgentIdActor();
        // The wait is a timer, not a sleep: the dispatcher's thread serves
        // the other agents meanwhile.
        auto again = newMessage(0);
        again->ctx.mutable_gate_session()->set_id(0);
        again->protocol.mutable_v1()->mutable_gate()->mutable_get_new_agent_id();
        tellAfter(self(), again, delay, self());
        return;
    }
    if (!m_wantWebSocket) exitProcess("try-later received in an unknown state!", 1);
    stopWebSocket();
    m_wantWebSocket = true;
    retryWebSocketAfter(delay);
}

void Agent::continueNegotiation() {
    log(6, "Negotiation with the server is complete. Ready to continue.");
    int64_t id = 0;
    Auth::randomBytes(&id, sizeof id);
    newAssociation(id);
    startPinging();
    setStatus("connectionState", "1");
    m_suspended = false;
    closeSessionsWithLostReplies();
}

void Agent::associate(const Associate& associate) {
    if (associate.id() == m_association->m_id.load()) {
        log(6, "Resuming connection with id " + std::to_string(associate.id()) + " cloud sequence " +
                   std::to_string(associate.sequence()));
        setStatus("approvalState", m_approvalState);
        tellWebSocket(WebSocketControl::REPLAY, associate.sequence());
        flushSuspendQueue();
    } else {
        log(6, "Cloud initiated new connection with id " + std::to_string(associate.id()) + "; resetting sessions");
        newAssociation(associate.id());
    }
    startPinging();
    setStatus("connectionState", "1");
    m_suspended = false;
    closeSessionsWithLostReplies();
    releaseHeldRequests();
    sendInterfaceList();
}

void Agent::newAssociation(int64_t id) {
    resetSessions();
    m_association->newAssociation(id);
    if (m_webSocketActor) tellWebSocket(WebSocketControl::RESET);
    dropSuspendQueue();
    m_pingSequence = 0;
    m_pingAttempts = 0;
    m_sequenceLag = 0;
    m_attemptLag = 0;
    m_lastPongSequence = -1;
    m_lastPongAttempt = -1;
    setStatus("connectionQuality", "0");
    m_approvalState = "0";
}

void Agent::cloudSequence(const GateSequence& sequence) {
    const int64_t s = sequence.sequence();
    const int64_t r = sequence.received();
    Association& a = *m_association;
    if (r > a.m_currSequence.load() || s < a.m_receivedCloudToPremise.load() ||
        r < a.m_receivedPremiseToCloud.load()) {
        // Acknowledging frames never sent, or going backwards: believing it
        // would purge frames the cloud may still need. The link stays up and
        // the next sound sequence message takes effect.
        if (logLevel() >= 3) {
            log(3, "Ignoring out-of-order CloudSequence(seq=" + std::to_string(s) + ",recd=" + std::to_string(r) +
                       ") " + a.toString());
        }
        return;
    }
    if (s != a.m_receivedCloudToPremise.load() + 1) {
        log(3, "expected sequence " + std::to_string(a.m_receivedCloudToPremise.load() + 1) + " got " +
                   std::to_string(s));
    }
    a.m_receivedCloudToPremise.store(s);
    a.m_receivedPremiseToCloud.store(r);
    tellWebSocket(WebSocketControl::PURGE, r);
}

void Agent::getNewAgentId() {
    log(6, "Getting a new agent ID");
    stopWebSocket();
    stopAgentIdActor();
    setStatus("connectionState", "0");
    setStatus("approvalState", "0");
    startAgentIdActor();
}

void Agent::newAgentId(const std::string& id) {
    m_wantWebSocket = true;
    stopAgentIdActor();
    if (isUuid(id)) {
        log(6, "New agent id acquired: " + id);
        if (m_agentIdStorage != nullptr) m_agentIdStorage->set("agent-id", id);
        retryWebSocket(true, false);
        return;
    }
    const int32_t delay = config().getInt("bad-agent-id-delay");
    log(3, "Invalid agent-id(" + id + "); delay " + std::to_string(delay) + " ms and then ask for another one");
    auto again = newMessage(0);
    again->ctx.mutable_gate_session()->set_id(0);
    again->protocol.mutable_v1()->mutable_gate()->mutable_get_new_agent_id();
    tellAfter(self(), again, delay, self());
}

void Agent::approved() {
    log(6, "Agent is approved by the server.");
    setStatus("approvalState", "2");
    m_approvalState = "2";
    m_performanceStats->makeReport();
    schedulePerformanceReport();
    sendAgentState(AgentState::APPROVED);
}

void Agent::notApproved() {
    log(6, "Agent is not approved by the server.");
    setStatus("approvalState", "1");
    m_approvalState = "1";
    sendAgentState(AgentState::NOT_APPROVED);
}

void Agent::childAgent(const MspChildInfo& child, bool launch) {
    traceMessage(launch ? "launch-child-agent" : "shutdown-child-agent", *currentMessage());
    // The child's domain names its storage, its actors and its tenant host.
    if (!isHostLabel(child.domain())) {
        log(3, std::string(launch ? "launch" : "shutdown") + "_child_agent ignored: domain is not a host label: \"" +
                   child.domain().substr(0, 80) + "\"");
        return;
    }
    tell(parent(),
         makeDomainInfoMessage(launch ? DomainInfo::ADD_DOMAIN : DomainInfo::REMOVE_DOMAIN, child.domain(),
                               child.secret(), child.parent(), child.parent_uuid()),
         self());
}

void Agent::disabled() {
    log(4, "The gate was disabled while connected. Bringing it back to life.");
    m_connected = 1;
    tellWebSocket(WebSocketControl::SHUTDOWN);
}

void Agent::command(const Cmd& cmd) {
    if (cmd.command() == "exit") exitProcess("cloud sent exit message", 1);
    try {
        ActorRef executor = actorOf(ActorProps::commandExecutor(), "CommandExecutor");
        tell(executor, currentMessage(), self());
    } catch (const std::bad_function_call&) {
        log(3, "Agent " + describe() + ": no command executor; command " + std::to_string(cmd.id()) + " dropped");
    }
}

void Agent::upgrade(const GateMsg& gate) {
    try {
        if (gate.has_get_version_source()) {
            stopAgentIdActor();
            tell(startUpgrader(), currentMessage(), self());
            return;
        }
        // The older request forms install nothing: an upgrader of their own
        // refuses them (with its log line) and ends. The link stays up, and an
        // upgrade under way keeps its upgrader.
        tell(actorOf(ActorProps::upgradeActor(), "UpgraderRefusal"), currentMessage(), self());
    } catch (const std::bad_function_call&) {
        log(3, "Agent " + describe() + ": no upgrade actor; upgrade request dropped");
    }
}

void Agent::receive(const TestProtobuf& test) {
    if (sender() && sender() == m_webSocketActor) return;
    if (test.op() != TestProtobuf::PEEK_SEQUENCE_IDS) {
        unhandled();
        return;
    }
    const Association& a = *m_association;
    auto cloud = newMessage(0);
    cloud->ctx.mutable_gate_session()->set_id(0);
    GateSequence* c = cloud->protocol.mutable_v1()->mutable_gate()->mutable_cloud_sequence();
    c->set_sequence(a.m_currSequence.load());
    c->set_received(a.m_receivedCloudToPremise.load());
    auto premise = newMessage(0);
    premise->ctx.mutable_gate_session()->set_id(0);
    GateSequence* p = premise->protocol.mutable_v1()->mutable_gate()->mutable_premise_sequence();
    p->set_sequence(a.m_currSequence.load());
    p->set_received(a.m_receivedPremiseToCloud.load());
    tell(sender(), cloud, self());
    tell(sender(), premise, self());
    m_association->m_currSequence.fetch_add(1);
}
