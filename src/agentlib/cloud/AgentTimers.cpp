// The agent's periodic reports: the host's interface list and the
// performance report to the cloud, and the main agent's health metrics.

#include "agentlib/actor/MessageTally.h"
#include "agentlib/cloud/Agent.h"
#include "agentlib/cloud/Association.h"
#include "agentlib/cloud/NetworkInterfaces.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/HealthMetricInterval.h"
#include "agentlib/core/Log.h"
#include "agentlib/cloud/PerformanceStats.h"

namespace {

std::shared_ptr<Message> healthMetric(HealthMetric::HealthMetricType type, double value) {
    auto message = newMessage(Message::kInternalId);
    message->ctx.mutable_gate_session()->set_id(Message::kInternalId);
    HealthMetric* metric = message->protocol.mutable_v1()->mutable_health()->mutable_health_metric();
    metric->set_type(type);
    metric->set_value(value);
    return message;
}

}  // namespace

void Agent::receiveSingleton(std::shared_ptr<Message const> const& message) {
    if (message == GetNewIps()) {
        // Only the newest cycle goes on: an older tick finds a later one under way.
        if (m_ipsTicksPending > 0) --m_ipsTicksPending;
        if (m_ipsTicksPending == 0) sendInterfaceList();
        return;
    }
    if (message == SendConnectionStateMetric()) {
        if (isMainAgent()) sendConnectionStateMetric();
        return;
    }
    if (message == SendMessageTallyMetric()) {
        if (isMainAgent()) sendMessageTallyMetric();
        return;
    }
    if (message == Association::LinkHasRoom()) {
        releaseHeldRequests();
        return;
    }
    unhandled();
}

void Agent::sendInterfaceList() {
    auto ips = newMessage(0);
    ips->ctx.mutable_gate_session()->set_id(0);
    GateIPs* list = ips->protocol.mutable_v1()->mutable_gate()->mutable_ips();
    if (!simulatedBehavior()) {
        for (const NetworkInterfaceInfo& info : allInterfaces()) {
            GateIP* ip = list->add_gateip();
            ip->set_name(info.name);
            ip->mutable_ip_address()->set_addr(info.address.toString());
            ip->set_mac(info.mac);
            ip->set_localsubnet(info.prefix);
        }
    }
    sendToCloud(ips);
    ++m_ipsTicksPending;
    tellAfter(self(), GetNewIps(), config().getInt("Agent.ip-address-refresh-period-ms"), self());
}

void Agent::sendConnectionStateMetric() {
    int value = 0;
    try {
        value = std::stoi(status("connectionState"));
    } catch (const std::exception&) {
    }
    tell(m_globalWorkers.healthMonitor, healthMetric(HealthMetric::PRIMARY_AGENT_CONNECTED, value), self());
    tellAfter(self(), SendConnectionStateMetric(), healthMetricIntervalMs(), self());
}

void Agent::sendMessageTallyMetric() {
    auto metric = healthMetric(HealthMetric::PROTOBUF_MESSAGES_TALLY, MessageTally::total());
    reportMessageTally();
    tell(m_globalWorkers.healthMonitor, metric, self());
    tellAfter(self(), SendMessageTallyMetric(), config().getInt("MessageTally.report-period-ms"), self());
}

void Agent::schedulePerformanceReport() {
    if (m_performanceReportScheduled) return;
    tellAfter(self(), std::make_shared<MsgHelper>(AgentProtobuf::PERFORMANCE_REPORT),
              config().getInt("Agent.performance-report-interval"), self());
    m_performanceReportScheduled = true;
}

void Agent::sendPerformanceReport() {
    if (status("approvalState") != "2") return;
    tell(m_webSocketActor, m_performanceStats->makeReport(), self());
    schedulePerformanceReport();
}
