#include "agentlib/cloud/AgentManager.h"

#include <google/protobuf/stubs/common.h>

#include <algorithm>
#include <utility>

#include "agent/v1/internal.pb.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/cloud/TenantUrl.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"

namespace {

void info(std::string const& text) {
    if (logLevel() >= 6) log(6, text);
}

char const* opName(int op) {
    switch (op) {
    case DomainInfo::ADD_DOMAIN: return "AgentManager.ADD_DOMAIN ";
    case DomainInfo::REMOVE_DOMAIN: return "AgentManager.REMOVE_DOMAIN ";
    case DomainInfo::SHUTDOWN_CHILDREN: return "AgentManager.SHUTDOWN_CHILDREN ";
    default: return "AgentManager.UNKNOWN ";
    }
}

constexpr int64_t kFirstDelayMs = 1000;
constexpr int64_t kLongestDelayMs = 60000;

// Delay before making a child again after `quickEnds` ends in a row that each
// came sooner than the minimum connection time: none for the first.
int64_t restartDelayMs(int quickEnds) {
    if (quickEnds <= 1) return 0;
    int64_t delay = kFirstDelayMs;
    for (int i = 2; i < quickEnds && delay < kLongestDelayMs; ++i) delay *= 2;
    return std::min(delay, kLongestDelayMs);
}

}  // namespace

AgentManager::AgentManager(AgentManagerContext* context, std::string tenantUrl, GlobalWorkers const& workers)
    : m_context(context), m_tenantUrl(std::move(tenantUrl)), m_globalWorkers(workers) {
    GOOGLE_PROTOBUF_VERIFY_VERSION;
}

AgentManager::~AgentManager() = default;

Props AgentManager::props(AgentManagerContext* context, std::string const& tenantUrl, GlobalWorkers const& workers) {
    // The context passes to the manager once made; a Props never used would
    // leak it, so it is held until then.
    auto owned = std::make_shared<std::unique_ptr<AgentManagerContext>>(context);
    return Props([owned, tenantUrl, workers]() -> Actor* {
        return new AgentManager(owned->release(), tenantUrl, workers);
    });
}

void AgentManager::receive(DomainInfo const& message) {
    if (logLevel() >= 7) {
        // The secret stays out of the log.
        log(7, std::string(opName(message.op())) + std::to_string(message.op()) + "(" + message.domain() + "," +
                   (message.secret().empty() ? "" : "<redacted>") + "," + message.parent() + ")");
    }
    switch (message.op()) {
    case DomainInfo::ADD_DOMAIN:
        forgetPending(message.domain());
        addDomain(std::make_shared<DomainInfo const>(message));
        break;
    case DomainInfo::REMOVE_DOMAIN:
        forgetPending(message.domain());
        removeDomain(message.domain());
        break;
    case DomainInfo::SHUTDOWN_CHILDREN: shutdownChildren(message.domain()); break;
    default: unhandled(); break;
    }
}

void AgentManager::addDomain(DomainPtr const& info) {
    addAgent(info);
    addController(info);
}

void AgentManager::removeDomain(std::string const& domain) {
    removeChild(domain, m_agentsByDomain, m_agents);
    removeChild(domain, m_controllersByDomain, m_controllers);
}

void AgentManager::removeChild(std::string const& domain, DomainMap& byDomain, ChildMap& children) {
    auto const found = byDomain.find(domain);
    if (found == byDomain.end()) return;
    ActorRef const child = found->second;
    info("Removing the actor(" + actorNameText(child) + ") for domain " + domain);
    byDomain.erase(found);
    children.erase(child);
    unwatch(child);
    tell(child, POISON_PILL, self());
}

void AgentManager::addAgent(DomainPtr const& info) {
    std::string const& domain = info->domain();
    ::info("Adding the agent actor for domain " + domain);
    removeChild(domain, m_agentsByDomain, m_agents);
    Storage* status = m_context->statusStorage(domain);
    Storage* agentId = m_context->agentIdStorage(domain);
    std::string const url = replaceTenantPrefix(m_tenantUrl.c_str(), domain);
    if (simulatedBehavior()) {
        ::info("Initializing simulator for " + domain);
        if (!ActorProps::simulatorInit(domain)) {
            if (logLevel() >= 3) log(3, "Failed to initialize simulator data for domain " + domain);
            return;
        }
    }
    ActorRef const agent =
        actorOf(ActorProps::agent(m_globalWorkers, info, url, status, agentId, false), "MainAgent_" + domain);
    watchChild(info, agent, m_agentsByDomain, m_agents);
    m_agentRestarts[domain].madeAt = Clock::now();
}

void AgentManager::addController(DomainPtr const& info) {
    std::string const& domain = info->domain();
    if (m_controllersByDomain.count(domain) != 0) {
        if (logLevel() >= 7) log(7, "Skip adding control actor for " + domain);
        return;
    }
    ::info("Adding the agent control actor for domain " + domain);
    Storage* agentId = m_context->agentIdStorage(domain);
    ActorRef const controller =
        actorOf(ActorProps::agentController(m_globalWorkers, info, agentId), "AgentController_" + domain);
    watchChild(info, controller, m_controllersByDomain, m_controllers);
    m_controllerRestarts[domain].madeAt = Clock::now();
}

void AgentManager::watchChild(DomainPtr const& info, ActorRef const& child, DomainMap& byDomain,
                              ChildMap& children) {
    watch(child);
    children.emplace(child, info);
    byDomain.emplace(info->domain(), child);
}

void AgentManager::shutdownChildren(std::string const& domain) {
    bool removed = false;
    for (auto it = m_agents.begin(); it != m_agents.end();) {
        auto const current = it++;
        DomainInfo const& child = *current->second;
        if (child.has_parent() && child.parent() == domain) {
            // removeChild erases `current`; `it` already points past it.
            removeChild(child.domain(), m_agentsByDomain, m_agents);
            removed = true;
        }
    }
    // A child agent waiting to be made again ends with its parent too.
    for (auto& [childDomain, restarts] : m_agentRestarts) {
        if (restarts.pending && restarts.pending->has_parent() && restarts.pending->parent() == domain) {
            restarts.pending.reset();
            removed = true;
        }
    }
    if (removed) info("Child actors for domain " + domain + " were shutdown");
}

void AgentManager::terminated() {
    ActorRef const ended = sender();
    if (auto const agent = m_agents.find(ended); agent != m_agents.end()) {
        DomainPtr const info = agent->second;
        shutdownChildren(info->domain());
        removeChild(info->domain(), m_agentsByDomain, m_agents);
        childEnded(info, m_agentRestarts, &AgentManager::addAgent, "agent");
        return;
    }
    if (auto const controller = m_controllers.find(ended); controller != m_controllers.end()) {
        DomainPtr const info = controller->second;
        removeChild(info->domain(), m_controllersByDomain, m_controllers);
        childEnded(info, m_controllerRestarts, &AgentManager::addController, "agent control");
        return;
    }
    if (logLevel() >= 3) log(3, "AgentManager system terminating due to failure of actor " + nameOf(ended));
    tell(self(), POISON_PILL, self());
}

void AgentManager::childEnded(DomainPtr const& info, RestartMap& restarts,
                              void (AgentManager::*make)(DomainPtr const&), char const* kind) {
    Restarts& entry = restarts[info->domain()];
    const auto lived = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - entry.madeAt);
    // Without the setting every end counts as one after a long life.
    if (lived.count() >= getConfigIntOr("websocket-connection-time.minimum", 0)) {
        entry.quickEnds = 0;
    }
    ++entry.quickEnds;
    const int64_t delay = restartDelayMs(entry.quickEnds);
    if (delay == 0) {
        (this->*make)(info);
        return;
    }
    if (logLevel() >= 4) {
        log(4, std::string("The ") + kind + " actor for domain " + info->domain() + " ended after " +
                   std::to_string(lived.count()) + "s, " + std::to_string(entry.quickEnds) +
                   " times in a row; making it again in " + std::to_string(delay) + "ms");
    }
    entry.pending = info;
    entry.due = Clock::now() + std::chrono::milliseconds(delay);
    tellAfter(self(), DoRestart(), delay, self());
}

void AgentManager::receiveSingleton(std::shared_ptr<Message const> const& message) {
    if (message != DoRestart()) {
        Actor::receiveSingleton(message);
        return;
    }
    // Each waiting child was told one DoRestart for its own delay; the timer's
    // clock may run apart from this one (tests drive it by hand), so each
    // DoRestart makes the child that waits for the earliest time.
    RestartMap* from = nullptr;
    Clock::time_point earliest = Clock::time_point::max();
    std::string domain;
    for (RestartMap* restarts : {&m_agentRestarts, &m_controllerRestarts}) {
        for (auto const& [name, entry] : *restarts) {
            if (entry.pending && entry.due < earliest) {
                earliest = entry.due;
                domain = name;
                from = restarts;
            }
        }
    }
    if (from == nullptr) return;
    DomainPtr const info = std::exchange((*from)[domain].pending, DomainPtr());
    if (from == &m_agentRestarts) {
        addAgent(info);
    } else {
        addController(info);
    }
}

void AgentManager::forgetPending(std::string const& domain) {
    if (auto found = m_agentRestarts.find(domain); found != m_agentRestarts.end()) found->second.pending.reset();
    if (auto found = m_controllerRestarts.find(domain); found != m_controllerRestarts.end()) {
        found->second.pending.reset();
    }
}
