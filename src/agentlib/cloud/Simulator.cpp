#include "agentlib/cloud/Simulator.h"

#include <array>
#include <mutex>
#include <thread>

#include <Poco/StringTokenizer.h>

#include "agentlib/actor/Actor.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/Dispatcher.h"
#include "agentlib/actor/Future.h"
#include "agentlib/core/Assert.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/runtime_services/ActorProps.h"

namespace {

constexpr int kSlots = 6;
constexpr unsigned int kAskTimeoutMs = 10000;

// The registry is read by cloud WebSocket actors on any dispatcher thread
// while another actor may fill it.
std::mutex g_registryLock;
std::array<ActorRef, kSlots> g_dataManagers;

std::mutex g_waitLock;
SimulatorRetryWait g_retryWait;

std::shared_ptr<Message> simulatorMessage() {
    auto message = newMessage(Message::kInternalId);
    message->ctx.mutable_gate_session()->set_id(Message::kInternalId);
    return message;
}

void retryWait(int64_t ms) {
    SimulatorRetryWait wait;
    {
        std::lock_guard<std::mutex> guard(g_waitLock);
        wait = g_retryWait;
    }
    if (wait) {
        wait(ms);
        return;
    }
    BlockingSection blocking;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

SimulatorEndpoint onePass(const SimulatorSession& session, std::string& routedNetworks,
                          std::string& passwordUsernames) {
    auto ask = simulatorMessage();
    ask->protocol.mutable_v1()->mutable_internal()->mutable_sim()->set_domain_prefix(session.tenantSuffix);
    const MessagePtr getWebActor = ActorCell::ask(simulatorDataManager(6), ask, kAskTimeoutMs)->result(kAskTimeoutMs);
    ACTOR_ASSERT(getWebActor->actors.size() != 0);
    auto address = simulatorMessage();
    address->protocol.mutable_v1()->mutable_internal()->mutable_sim_address()->set_response("");
    const MessagePtr answer = ActorCell::ask(getWebActor->actors.front(), address, kAskTimeoutMs)->result(kAskTimeoutMs);
    return parseSimulatorAnswer(answer->v1().internal().sim_address().response(), routedNetworks,
                                passwordUsernames);
}

}  // namespace

SimulatorSession simulatorSessionMessage() {
    SimulatorSession session;
    session.message = simulatorMessage();
    const std::string prefix = config().getString("domain-prefix");
    session.tenantSuffix = config().getString("com.kesto.simulator.tenantInfo." + prefix + ".suffix");
    return session;
}

SimulatorSession simulatorAnnounce(int serviceType) {
    SimulatorSession session = simulatorSessionMessage();
    session.message->id = 0;
    session.message->protocol.mutable_v1()->mutable_internal()->mutable_sim()->set_domain_prefix(
        session.tenantSuffix);
    if (serviceType < 1 || serviceType > 5) {
        if (logLevel() > 2) log(3, "Unhandled");
        return session;
    }
    Actor::tell(simulatorDataManager(serviceType), session.message);
    return session;
}

void simulatorDataManagers() {
    const std::array<std::pair<const char*, std::function<Props()>*>, kSlots> managers = {{
        {"NmapDataManager", &ActorProps::nmapDataManager},
        {"HttpDataManager", &ActorProps::httpDataManager},
        {"SnmpDataManager", &ActorProps::snmpDataManager},
        {"UdpDataManager", &ActorProps::udpDataManager},
        {"TcpDataManager", &ActorProps::tcpDataManager},
        {"WebSocketDataManager", &ActorProps::webSocketDataManager},
    }};
    for (int slot = 1; slot <= kSlots; ++slot) {
        const auto& [name, hook] = managers[static_cast<std::size_t>(slot - 1)];
        ActorRef manager = Actor::watch(Actor::actorOf((*hook)(), name));
        setSimulatorDataManager(slot, std::move(manager));
    }
}

void simulatorDataManagersClear() {
    std::array<ActorRef, kSlots> released;
    {
        std::lock_guard<std::mutex> guard(g_registryLock);
        released.swap(g_dataManagers);
    }
}

ActorRef simulatorDataManager(int slot) {
    if (slot < 1 || slot > kSlots) return nullptr;
    std::lock_guard<std::mutex> guard(g_registryLock);
    return g_dataManagers[static_cast<std::size_t>(slot - 1)];
}

void setSimulatorDataManager(int slot, ActorRef manager) {
    if (slot < 1 || slot > kSlots) return;
    ActorRef released;
    std::lock_guard<std::mutex> guard(g_registryLock);
    released = std::exchange(g_dataManagers[static_cast<std::size_t>(slot - 1)], std::move(manager));
}

void setSimulatorRetryWait(SimulatorRetryWait wait) {
    std::lock_guard<std::mutex> guard(g_waitLock);
    g_retryWait = std::move(wait);
}

SimulatorEndpoint parseSimulatorAnswer(const std::string& text, std::string& routedNetworks,
                                       std::string& passwordUsernames) {
    const Poco::StringTokenizer lines(text, "\n", Poco::StringTokenizer::TOK_TRIM);
    ACTOR_ASSERT(lines.count() > 0);
    const Poco::StringTokenizer ipParts(lines[0], "/");
    ACTOR_ASSERT(ipParts.count() == 2);
    SimulatorEndpoint endpoint;
    endpoint.port = std::stoi(ipParts[1]);
    endpoint.address = Poco::Net::IPAddress(ipParts[0]);
    if (lines.count() >= 2) routedNetworks = lines[1];
    if (lines.count() >= 3) passwordUsernames = lines[2];
    if (logLevel() > 6) {
        log(7, "Simulator address " + lines[0] + " [" + routedNetworks + "] [" + passwordUsernames + "]");
    }
    return endpoint;
}

std::optional<SimulatorEndpoint> trySimulatorAddress(const SimulatorSession& session, std::string& routedNetworks,
                                                     std::string& passwordUsernames) {
    try {
        return onePass(session, routedNetworks, passwordUsernames);
    } catch (...) {
        if (logLevel() > 2) log(3, "Failed to get the simulator's address. Is it running?");
    }
    return std::nullopt;
}

SimulatorEndpoint simulatorAddress(const SimulatorSession& session, std::string& routedNetworks,
                                   std::string& passwordUsernames) {
    for (;;) {
        if (auto endpoint = trySimulatorAddress(session, routedNetworks, passwordUsernames)) return *endpoint;
        retryWait(kSimulatorRetryWaitMs);
    }
}
