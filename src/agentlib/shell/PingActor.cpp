#include "agentlib/shell/PingActor.h"

#include <chrono>

#include "agentlib/core/IcmpNames.h"
#include "agentlib/core/Log.h"
#include "agentlib/net/InetAddrText.h"
#include "agentlib/runtime_services/ActorProps.h"

namespace {

constexpr int64_t kRoundGapMs = 1000;

int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string icmpDetail(const NmapPingResult& result) {
    if (!result.has_icmp_type()) return "";
    const int type = result.icmp_type();
    std::string text = " [" + std::to_string(type);
    const auto typeName = icmpTypeNames().find(type);
    if (typeName != icmpTypeNames().end()) text += " (" + typeName->second + ")";
    if (result.has_icmp_code()) {
        const int code = result.icmp_code();
        text += ", " + std::to_string(code);
        if (const auto* codes = icmpCodeNamesOf(type)) {
            const auto codeName = codes->find(code);
            if (codeName != codes->end()) text += " (" + codeName->second + ")";
        }
    }
    return text + "]";
}

}  // namespace

PingActor::PingActor(MessagePtr request, ActorRef pinger, int count)
    : m_request(std::move(request)), m_pinger(std::move(pinger)), m_count(count), m_start(nowMicros()) {}

Props PingActor::props(MessagePtr request, ActorRef pinger, int count) {
    return Props([request, pinger, count]() -> Actor* { return new PingActor(request, pinger, count); });
}

std::string PingActor::resultText(const NmapPingResult& result) {
    std::string text = "\t" + toString(result.address());
    switch (result.status()) {
        case NmapPingResult::ONLINE:
            text += " responded to ping" + icmpDetail(result);
            break;
        case NmapPingResult::OFFLINE:
            text += " did not respond to ping" + icmpDetail(result);
            break;
        default:
            text += " ping attempt failed";
            if (result.has_failure()) text += " (code " + std::to_string(result.failure()) + ")";
            break;
    }
    return text;
}

void PingActor::preStart() {
    m_session = actorOf(ActorProps::nmapSession(self(), 1, m_pinger, nullptr, nullptr, nullptr), "NmapPingSession");
    if (m_count < 1) {
        tell(self(), POISON_PILL, self());
        return;
    }
    sendRound();
}

void PingActor::sendRound() {
    m_start = nowMicros();
    tell(m_session, m_request, self());
}

void PingActor::receiveSingleton(std::shared_ptr<Message const> const& message) {
    if (message == nextPing()) sendRound();
}

void PingActor::receive(int, const NmapMsg& message) {
    if (!message.has_ping_results()) return;
    const int64_t elapsedMs = (nowMicros() - m_start) / 1000;
    std::string line = std::to_string(elapsedMs) + "ms";
    for (const NmapPingResult& result : message.ping_results().results()) {
        line += resultText(result);
        logPlain(line);
        line.clear();
    }
    if (--m_count > 0) {
        tellAfter(self(), nextPing(), kRoundGapMs, self());
    } else {
        tell(self(), POISON_PILL, self());
    }
}

void PingActor::receive(const AgentProtobuf&) {}
