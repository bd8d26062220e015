#include "service/Root.h"

#include "agentlib/core/ProcessExit.h"
#include "agentlib/actor/Dispatcher.h"
#include "agentlib/actor/SystemMessage.h"
#include "agentlib/cloud/AgentManager.h"
#include "agentlib/cloud/TenantUrl.h"
#include "agentlib/runtime_services/AgentDebug.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/StorageException.h"
#include "agentlib/core/SweepDirectory.h"
#include "agentlib/net/Selecter.h"
#include "service/AgentRegistry.h"
#include "service/CrashDumps.h"
#include "service/FirewallRules.h"
#include "service/InstalledPaths.h"
#include "service/ServiceHostProps.h"
#include "service/WinDomainFactory.h"

#include "agent/v1/internal.pb.h"

#include <cstdio>

#include <unistd.h>

void exitAgentProcess(const std::string& reason) {
    exitProcess(reason);
}

Props Root::props() {
    return Props::props<Root>();
}

Props Root::FirewallWorker::props() {
    return Props::props<FirewallWorker>();
}

void Root::FirewallWorker::preStart() {
    {
        BlockingSection blocking;
        createFirewallRules(installedPathFor(agentExeName(), true));
    }
    tell(self(), POISON_PILL, self());
}

void Root::preStart() {
    BlockingSection blocking;
    try {
        start();
    } catch (const std::exception& error) {
        // A root that cannot start leaves a service that reports RUNNING but
        // serves nothing; ending lets the watchdog start it again.
        exitAgentProcess(std::string("Agent system failed to start: ") + error.what());
    }
}

void Root::start() {
    config().set("agent-message", "");
    if (logLevel() >= 6) log(6, "Agent system started");
    createDebugActor();
    m_firewallWorker = watch(actorOf(FirewallWorker::props(), "FirewallWorker"));
    tellAfter(self(), checkFirewallWorker(), config().getInt("WindowsService.firewall-check-ms"), self());
    applyVersionChange();
    Selecter::installGlobal();
    m_workers.Initialize();
    // Watched: the process cannot upgrade without it.
    watch(actorOf(ServiceHostProps::releaseManager(sharedExeName(), agentExeName(), m_workers.healthMonitor),
                  "ReleaseManager"));
    const std::string tenantUrl = config().getString("tenant-url");
    auto* domains = new WinDomainFactory(kAgentRegistryKey);
    m_agentManager = watch(actorOf(AgentManager::props(domains, tenantUrl, m_workers), "WinAgentManager"));
    const std::string prefix = replaceTenantPrefix(tenantUrl.c_str(), "");
    config().set("agent-domain-prefix", prefix);
    config().set("agent-base-url", tenantUrl);
    tell(m_agentManager,
         makeRootDomainInfoMessage(DomainInfo::ADD_DOMAIN, prefix, config().getString("tenant-secret")), self());
}

void Root::applyVersionChange() {
    const std::string buildVersion = config().getString("build-version");
    std::string installedVersion;
    try {
        installedVersion = config().getString("kesto-version");
    } catch (const StorageException&) {
        // First start after an install.
    }
    if (buildVersion == installedVersion) return;
    config().set("kesto-version", buildVersion);
    std::string description;
    const int code = enableCrashDumps(sharedExeName(), description);
    if (code != 0 && logLevel() >= 3) {
        log(3, "Failed to enable " + sharedExeName() + " crash dumps (" + description + ": " + std::to_string(code) +
                   ")");
    }
    sweepDirectory(config().getString("log-dir"), ".*\\.dmp|Shell\\.log.*");
}

void Root::receiveSingleton(std::shared_ptr<Message const> const& message) {
    if (message != checkFirewallWorker() || !m_firewallWorker) return;
    if (logLevel() >= 6) {
        log(6, "Firewall worker still active after " +
                   std::to_string(config().getInt("WindowsService.firewall-check-ms")) + " ms");
    }
}

void Root::terminated() {
    childTerminated(sender());
}

void Root::childTerminated(const ActorRef& child) {
    if (child == m_firewallWorker) {
        m_firewallWorker.reset();
        return;
    }
    exitAgentProcess("Agent system terminating due to failure of actor " + nameOf(child));
}

void Root::postStop() {
    if (logLevel() >= 6) log(6, "Agent system terminating normally.");
}
