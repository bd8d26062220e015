#pragma once
// The supervisor of every tenant domain the collector serves ("WinAgentManager").
// Per domain it keeps the agent actor "MainAgent_<domain>" and the
// agent-control actor "AgentController_<domain>", made through the
// ActorProps hooks and watched. DomainInfo messages add a domain, remove one
// or end the child agents of a parent domain. An agent or agent-control actor
// that ends is made again (a parent agent's child agents end with it): at once
// the first time, then after 1 s doubling to 60 s while each new one ends
// sooner than "websocket-connection-time.minimum", so that one that cannot
// start does not spin. Any other watched actor ending stops the manager, which
// ends the process.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "agentlib/actor/Actor.h"
#include "agentlib/cloud/AgentManagerContext.h"
#include "agentlib/runtime_services/GlobalWorkers.h"
#include "agentlib/runtime_services/NamedTick.h"

class AgentManager : public Actor {
public:
    using DomainPtr = std::shared_ptr<DomainInfo const>;

    // Takes ownership of the context.
    AgentManager(AgentManagerContext* context, std::string tenantUrl, GlobalWorkers const& workers);
    ~AgentManager() override;

    static Props props(AgentManagerContext* context, std::string const& tenantUrl, GlobalWorkers const& workers);

    using Actor::receive;
    void receive(DomainInfo const& message) override;
    void receiveSingleton(std::shared_ptr<Message const> const& message) override;
    void terminated() override;

    static constinit inline const NamedTick DoRestart{"DoRestart"};

private:
    using ChildMap = std::map<ActorRef, DomainPtr>;
    using DomainMap = std::map<std::string, ActorRef>;
    using Clock = std::chrono::steady_clock;

    // How the actor of one kind for one domain has been made again lately.
    struct Restarts {
        Clock::time_point madeAt;
        int quickEnds = 0;
        DomainPtr pending;  // set while a delayed making waits
        Clock::time_point due;
    };
    using RestartMap = std::map<std::string, Restarts>;

    void addDomain(DomainPtr const& info);
    void removeDomain(std::string const& domain);
    void addAgent(DomainPtr const& info);
    void addController(DomainPtr const& info);
    void removeChild(std::string const& domain, DomainMap& byDomain, ChildMap& children);
    void watchChild(DomainPtr const& info, ActorRef const& child, DomainMap& byDomain, ChildMap& children);
    void shutdownChildren(std::string const& domain);
    void childEnded(DomainPtr const& info, RestartMap& restarts, void (AgentManager::*make)(DomainPtr const&),
                    char const* kind);
    void forgetPending(std::string const& domain);

    std::unique_ptr<AgentManagerContext> m_context;
    ChildMap m_agents;
    DomainMap m_agentsByDomain;
    std::string m_tenantUrl;
    GlobalWorkers m_globalWorkers;
    ChildMap m_controllers;
    DomainMap m_controllersByDomain;
    RestartMap m_agentRestarts;
    RestartMap m_controllerRestarts;
};
