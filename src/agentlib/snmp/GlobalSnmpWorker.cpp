#include "agentlib/core/ProcessExit.h"
#include "agentlib/snmp/GlobalSnmpWorker.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <Poco/Exception.h>

#include <cstdio>

#include "agentlib/actor/ActorSystem.h"
#include "agentlib/core/ActorAbortException.h"
#include "agentlib/core/Assert.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/runtime_services/MessageBuilders.h"
#include "agentlib/runtime_services/NamedTimers.h"
#include "agentlib/snmp/NetSnmpEngine.h"

namespace {

constexpr int64_t kRefillMs = 1000;
constexpr int64_t kRefreshMs = 30000;

std::atomic<uint64_t> g_maxQueueLen{0};
std::atomic<uint64_t> g_totalQueueLen{0};
std::atomic<uint64_t> g_addresses{0};

void debug(const std::string& text) {
    if (logLevel() >= 7) log(7, text);
}

}  // namespace

std::string snmpAddressText(const std::string& bytes) {
    if (bytes.size() == 16) {
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, bytes.data(), text, sizeof(text));
        return text;
    }
    std::string text;
    for (size_t i = 0; i < bytes.size() && i < 4; ++i) {
        if (i) text += '.';
        text += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    return text;
}

GlobalSnmpWorker::GlobalSnmpWorker(EngineFactory factory) : m_factory(std::move(factory)) {}

GlobalSnmpWorker::~GlobalSnmpWorker() = default;

Props GlobalSnmpWorker::props() { return props(&NetSnmpEngine::create); }

Props GlobalSnmpWorker::props(EngineFactory factory) {
    return Props([factory]() -> Actor* { return new GlobalSnmpWorker(factory); });
}

GlobalSnmpWorker::QueueStats GlobalSnmpWorker::queueStats() {
    return QueueStats{g_maxQueueLen.load(), g_totalQueueLen.load(), g_addresses.load()};
}

void GlobalSnmpWorker::preStart() {
    m_api.reset();
    m_api = m_factory();
    publishStats();
    tellAfter(self(), NamedTimers::doRefresh(), kRefreshMs, self());
    if (config().getInt("SnmpService.rate-limit") != 0) {
        tellAfter(self(), NamedTimers::refill(), kRefillMs, self());
        m_refillArmed = true;
    }
}

void GlobalSnmpWorker::postStop() {
    if (m_api) {
        m_api->onWorkerStopped();
        m_api.reset();
        return;
    }
    // The engine could not be made: the same exit it would have chosen.
    if (shuttingDown.load()) return;
    exitProcess("snmp process exit: stop system in progress");
}

void GlobalSnmpWorker::receiveSingleton(std::shared_ptr<Message const> const& message) {
    if (message == NamedTimers::refill()) {
        refill();
    } else if (message == NamedTimers::doRefresh()) {
        refresh();
    } else if (message == NamedTimers::doWait()) {
        // The select actor does the waiting; a pass here only catches up.
        m_api->processEvents();
    } else {
        throw ActorAbortException("");
    }
}

void GlobalSnmpWorker::receive(const SelecterMessage& message) {
    m_api->onSelectReply(message);
}

void GlobalSnmpWorker::receive(int id, const SnmpMsg& message) {
    switch (message.msg_case()) {
        case SnmpMsg::kSettings:
            setRateLimiting(sender(), message.settings().has_useratelimiting() && message.settings().useratelimiting());
            return;
        case SnmpMsg::kResetTarget:
            m_api->resetTarget(message.reset_target());
            return;
        case SnmpMsg::kSetRate:
            setRate(message.set_rate());
            return;
        case SnmpMsg::kRequest:
            admit(id, message);
            return;
        default:
            ACTOR_ASSERT(message.has_request());
    }
}

void GlobalSnmpWorker::setRateLimiting(const ActorRef& requester, bool on) {
    if (on) {
        if (!requester || !m_limited.insert(requester).second) return;
        if (m_watched.insert(requester).second) watch(requester);
        m_useRateLimiting = true;
        // Limiting starts now, not at the next refresh: requests queued
        // meanwhile would otherwise wait for up to 30 s.
        if (!m_refillArmed) refill();
        return;
    }
    if (m_limited.erase(requester) == 0) return;
    m_useRateLimiting = !m_limited.empty();
    // Nothing would serve what this requester left waiting: serve it now.
    releaseRequester(requester);
}

void GlobalSnmpWorker::releaseRequester(const ActorRef& requester) {
    std::vector<QueuedRequest> waiting;
    for (auto& [address, queue] : m_queues) {
        for (auto it = queue.begin(); it != queue.end();) {
            if (it->requester == requester) {
                waiting.push_back(std::move(*it));
                it = queue.erase(it);
            } else {
                ++it;
            }
        }
    }
    m_totalQueueLen -= waiting.size();
    for (QueuedRequest& next : waiting) serve(next.id, next.message, next.requester);
    publishStats();
}

void GlobalSnmpWorker::setRate(const SnmpSetRate& setRate) {
    // The cloud's message reaches us unchecked through its session.
    if (!setRate.has_address() || !setRate.address().has_addr()) {
        if (logLevel() >= 4) log(4, "ignoring set_rate without address");
        return;
    }
    int32_t rate = static_cast<int32_t>(static_cast<uint32_t>(setRate.rate()));
    // A negative rate would queue for ever; it means no limit, as 0 does.
    if (rate < 0) rate = 0;
    const std::string& address = setRate.address().addr();
    debug("SnmpGlobalWorker setting rate limit to " + std::to_string(rate) + " on address " +
          snmpAddressText(address));
    m_rates[address] = rate;
    if (rate == 0) release(address);
    publishStats();
}

void GlobalSnmpWorker::admit(int id, const SnmpMsg& message) {
    const SnmpRequest& request = message.request();
    if (!request.has_target() || !request.target().has_host()) {
        auto failure = makeSnmpFailure(id, message, "No target");
        tell(sender(), std::move(failure), self());
        return;
    }
    // Only the requesters whose session asked for limiting are limited.
    if (m_limited.count(sender()) == 0) {
        serve(id, currentMessage(), sender());
        return;
    }
    const std::string& address = request.target().host().addr();
    int32_t rate = m_rates[address];
    int32_t& tokens = m_tokens[address];
    if (tokens > 0 || rate == 0) {
        debug("Serving request immediately for addr: " + snmpAddressText(address));
        serve(id, currentMessage(), sender());
        --tokens;
        return;
    }
    debug("Adding request to queue for addr: " + snmpAddressText(address));
    auto& queue = m_queues[address];
    queue.push_back(QueuedRequest{id, currentMessage(), sender()});
    m_maxQueueLen = std::max<uint64_t>(m_maxQueueLen, queue.size());
    ++m_totalQueueLen;
    publishStats();
}

void GlobalSnmpWorker::serve(int id, const MessagePtr& message, const ActorRef& requester) {
    const SnmpMsg& snmp = message->v1().snmp();
    try {
        auto reply = makeSnmpMsg(id, snmp.id());
        afterEngineCall(m_api->request(requester, snmp.request(), std::move(reply)), requester);
    } catch (const Poco::Exception& error) {
        debug("snmp request recovering from: " + error.displayText());
        tell(requester, makeSnmpFailure(id, snmp, error.displayText()), self());
    } catch (const std::exception& error) {
        debug(std::string("snmp request recovering from: ") + error.what());
        tell(requester, makeSnmpFailure(id, snmp, error.what()), self());
    }
}

void GlobalSnmpWorker::afterEngineCall(bool outstanding, const ActorRef& requester) {
    // Watched (once) so that the answers of a requester that ends are dropped.
    if (outstanding && requester && m_watched.insert(requester).second) watch(requester);
}

void GlobalSnmpWorker::refill() {
    m_refillArmed = false;
    debug("Refilling rate limit");
    if (!m_useRateLimiting) return;
    for (const auto& [address, rate] : m_rates) {
        int32_t& tokens = m_tokens[address];
        tokens = rate >= 1 ? rate : -1;
        auto found = m_queues.find(address);
        if (found == m_queues.end()) continue;
        while (tokens > 0 && !found->second.empty()) {
            --tokens;
            QueuedRequest next = std::move(found->second.front());
            found->second.pop_front();
            --m_totalQueueLen;
            debug("Serving request from queue for addr: " + snmpAddressText(address));
            serve(next.id, next.message, next.requester);
        }
    }
    publishStats();
    armRefill();
}

void GlobalSnmpWorker::release(const std::string& address) {
    auto found = m_queues.find(address);
    if (found == m_queues.end()) return;
    std::deque<QueuedRequest> waiting;
    waiting.swap(found->second);
    m_totalQueueLen -= waiting.size();
    for (QueuedRequest& next : waiting) {
        debug("Serving request from queue for addr: " + snmpAddressText(address));
        serve(next.id, next.message, next.requester);
    }
    publishStats();
}

void GlobalSnmpWorker::armRefill() {
    if (m_refillArmed) return;
    tellAfter(self(), NamedTimers::refill(), kRefillMs, self());
    m_refillArmed = true;
}

void GlobalSnmpWorker::refresh() {
    if (m_useRateLimiting) armRefill();
    if (getConfigIntOr("SnmpService.queue-debug", 0) != 0) {
        m_api->queueDebug();
        if (m_useRateLimiting && logLevel() >= 6) {
            log(6, "maxQueueLen:   " + std::to_string(m_maxQueueLen) + ", totalQueueLen: " +
                       std::to_string(m_totalQueueLen));
        }
    }
    m_api->applyLenientTimeMode();
    m_api->closeIdleSessions();
    tellAfter(self(), NamedTimers::doRefresh(), kRefreshMs, self());
}

void GlobalSnmpWorker::terminated() {
    // A requester ended: its answers still due are dropped; the worker goes on.
    m_watched.erase(sender());
    m_api->cancelRequester(sender());
    if (m_limited.count(sender()) != 0) {
        m_limited.erase(sender());
        m_useRateLimiting = !m_limited.empty();
        releaseRequester(sender());
    }
}

void GlobalSnmpWorker::publishStats() {
    g_maxQueueLen.store(m_maxQueueLen);
    g_totalQueueLen.store(m_totalQueueLen);
    g_addresses.store(m_rates.size());
}
