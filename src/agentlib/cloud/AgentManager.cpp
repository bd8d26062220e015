#include "agentlib/cloud/AgentManager.h"

#include <google/protobuf/stubs/common.h>

#include "agent/v1/internal.pb.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/cloud/TenantUrl.h"
#include "agentlib/core/ActorProps.h"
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
    case DomainInfo::ADD_DOMAIN: addDomain(std::make_shared<DomainInfo const>(message)); break;
    case DomainInfo::REMOVE_DOMAIN: removeDomain(message.domain()); break;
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
    std::string behavior;
    if (config().tryGetString("com.kesto.agent.behavior", behavior) && behavior == "simulated") {
        ::info("Initializing simulator for " + domain);
        if (!ActorProps::simulatorInit(domain)) {
            if (logLevel() >= 3) log(3, "Failed to initialize simulator data for domain " + domain);
            return;
        }
    }
    ActorRef const agent =
        actorOf(ActorProps::agent(m_globalWorkers, info, url, status, agentId, false), "MainAgent_" + domain);
    watchChild(info, agent, m_agentsByDomain, m_agents);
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
    if (removed) info("Child actors for domain " + domain + " were shutdown");
}

void AgentManager::terminated() {
    ActorRef const ended = sender();
    if (auto const agent = m_agents.find(ended); agent != m_agents.end()) {
        DomainPtr const info = agent->second;
        shutdownChildren(info->domain());
        removeChild(info->domain(), m_agentsByDomain, m_agents);
        addAgent(info);
        return;
    }
    if (auto const controller = m_controllers.find(ended); controller != m_controllers.end()) {
        DomainPtr const info = controller->second;
        removeChild(info->domain(), m_controllersByDomain, m_controllers);
        addController(info);
        return;
    }
    if (logLevel() >= 3) log(3, "AgentManager system terminating due to failure of actor " + nameOf(ended));
    tell(self(), POISON_PILL, self());
}
