#pragma once
// The supervisor of every tenant domain the collector serves ("WinAgentManager").
// Per domain it keeps the agent actor "MainAgent_<domain>" and the
// agent-control actor "AgentController_<domain>", made through the
// ActorProps hooks and watched. DomainInfo messages add a domain, remove one
// or end the child agents of a parent domain. An agent or agent-control actor
// that ends is made again (a parent agent's child agents end with it); any
// other watched actor ending stops the manager, which ends the process.

#include <map>
#include <memory>
#include <string>

#include "agentlib/actor/Actor.h"
#include "agentlib/cloud/AgentManagerContext.h"
#include "agentlib/core/GlobalWorkers.h"

class AgentManager : public Actor {
public:
    using DomainPtr = std::shared_ptr<DomainInfo const>;

    // Takes ownership of the context.
    AgentManager(AgentManagerContext* context, std::string tenantUrl, GlobalWorkers const& workers);
    ~AgentManager() override;

    static Props props(AgentManagerContext* context, std::string const& tenantUrl, GlobalWorkers const& workers);

    using Actor::receive;
    void receive(DomainInfo const& message) override;
    void terminated() override;

private:
    using ChildMap = std::map<ActorRef, DomainPtr>;
    using DomainMap = std::map<std::string, ActorRef>;

    void addDomain(DomainPtr const& info);
    void removeDomain(std::string const& domain);
    void addAgent(DomainPtr const& info);
    void addController(DomainPtr const& info);
    void removeChild(std::string const& domain, DomainMap& byDomain, ChildMap& children);
    void watchChild(DomainPtr const& info, ActorRef const& child, DomainMap& byDomain, ChildMap& children);
    void shutdownChildren(std::string const& domain);

    std::unique_ptr<AgentManagerContext> m_context;
    ChildMap m_agents;
    DomainMap m_agentsByDomain;
    std::string m_tenantUrl;
    GlobalWorkers m_globalWorkers;
    ChildMap m_controllers;
    DomainMap m_controllersByDomain;
};
