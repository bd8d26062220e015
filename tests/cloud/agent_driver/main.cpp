// Runs one tenant's agent actor in a process of its own, the way the service
// would but without the agent manager, for the scenario tests: the agent may
// end the process, and settings read once per process start fresh.
//
//   agent_driver --url URL --domain D --secret S --state DIR [--child-url URL]
//                [--set key=value]... [--agent-id ID] [--agent-control on]
//
// The agent's status and agent-id storages are files under DIR/<domain>/.
// Children the cloud launches run beside it (their tenant URL is
// --child-url when given). The process runs until the agent ends it or it
// is killed; an agent actor that stops is started again after a pause.
// With --agent-control on, the main domain's agent-control actor runs beside
// its agent, as the agent manager would start it.

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agentlib/actor/Actor.h"
#include "agentlib/actor/ActorSystem.h"
#include "agentlib/cloud/CloudLinkProps.h"
#include "agentlib/cloud/PerformanceStats.h"
#include "agentlib/health/PerformanceStatsImpl.h"
#include "agentlib/cloud/NetworkInterfaces.h"
#include "agentlib/cloud/TenantUrl.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/core/Config.h"
#include "agentlib/runtime_services/GlobalWorkers.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/PocoConsoleLog.h"
#include "agentlib/core/StorageFsys.h"
#include "agentlib/core/StorageMemFile.h"
#include "agentlib/core/StorageVolatile.h"
#include "agentlib/net/BaseWebSocketProps.h"
#include "agentlib/net/NetworkSecurity.h"
#include "agentlib/net/Selecter.h"
#include "agentlib/net/TcpSessionProps.h"
#include "agentlib/net/UdpSessionProps.h"
#include "agentlib/proxy/ProxyServiceProps.h"
#include "agentlib/shell/ShellProps.h"
#include "agentlib/snmp/SnmpProps.h"
#include "agentlib/ftp/FtpProps.h"
#include "cloud/FixedTestInterface.h"

namespace {

struct Options {
    std::string url;
    std::string childUrl;
    std::string domain;
    std::string secret;
    std::string state;
    std::string agentId;
    bool agentControl = false;
};

Options g_options;

struct DomainStorages {
    std::unique_ptr<StorageFsys> status;
    std::unique_ptr<StorageFsys> agentId;
};

class DriverRoot : public Actor {
public:
    using Actor::receive;

    void preStart() override {
        Selecter::installGlobal();
        m_workers.Initialize();
        startAgent(g_options.domain, g_options.secret, "", "");
        if (g_options.agentControl) startAgentControl();
    }

    void receive(const DomainInfo& info) override {
        log(6, "driver: domain op " + std::to_string(info.op()) + " " + info.domain());
        switch (info.op()) {
        case DomainInfo::ADD_DOMAIN:
            if (m_agents.count(info.domain()) == 0) {
                startAgent(info.domain(), info.secret(), info.parent(), info.parent_uuid());
            }
            return;
        case DomainInfo::REMOVE_DOMAIN:
            stopAgent(info.domain());
            return;
        case DomainInfo::SHUTDOWN_CHILDREN: {
            std::vector<std::string> children;
            for (const auto& [domain, entry] : m_agents) {
                if (entry.parent == info.domain()) children.push_back(domain);
            }
            for (const std::string& child : children) stopAgent(child);
            return;
        }
        default:
            return;
        }
    }

    void receiveSingleton(std::shared_ptr<Message const> const& message) override {
        if (message == restart()) {
            if (m_agents.count(g_options.domain) == 0) startAgent(g_options.domain, g_options.secret, "", "");
            return;
        }
        unhandled();
    }

    void terminated() override {
        const ActorRef ended = sender();
        for (auto it = m_agents.begin(); it != m_agents.end(); ++it) {
            if (it->second.ref != ended) continue;
            const bool main = it->first == g_options.domain;
            log(6, "driver: agent " + it->first + " ended");
            m_agents.erase(it);
            if (main) tellAfter(self(), restart(), 200, self());
            return;
        }
    }

private:
    struct Entry {
        ActorRef ref;
        std::string parent;
    };

    static const MessagePtr& restart() {
        static const MessagePtr tick = std::make_shared<SingletonMessage>("RestartAgent");
        return tick;
    }

    Storage* storage(const std::string& domain, const std::string& name) {
        const std::string folder = g_options.state + "/" + domain;
        ::mkdir(folder.c_str(), 0700);
        DomainStorages& storages = m_storages[domain];
        std::unique_ptr<StorageFsys>& slot = name == "status" ? storages.status : storages.agentId;
        if (!slot) slot = std::make_unique<StorageFsys>(folder + "/" + name);
        return slot.get();
    }

    void startAgent(const std::string& domain, const std::string& secret, const std::string& parent,
                    const std::string& parentUuid) {
        auto info = std::make_shared<DomainInfo>();
        info->set_op(DomainInfo::ADD_DOMAIN);
        info->set_domain(domain);
        info->set_secret(secret);
        if (!parent.empty()) {
            info->set_parent(parent);
            info->set_parent_uuid(parentUuid);
        }
        std::string url = g_options.url;
        if (!parent.empty()) url = g_options.childUrl.empty() ? tenantUrlForDomain(g_options.url, domain) : g_options.childUrl;
        Storage* agentId = storage(domain, "agentid");
        if (parent.empty() && !g_options.agentId.empty()) agentId->set("agent-id", g_options.agentId);
        ActorRef agent = actorOf(ActorProps::agent(m_workers, info, url, storage(domain, "status"), agentId, false),
                                 "MainAgent_" + domain);
        watch(agent);
        m_agents[domain] = Entry{agent, parent};
    }

    void startAgentControl() {
        auto info = std::make_shared<DomainInfo>();
        info->set_op(DomainInfo::ADD_DOMAIN);
        info->set_domain(g_options.domain);
        info->set_secret(g_options.secret);
        actorOf(ActorProps::agentController(m_workers, info, storage(g_options.domain, "agentid")),
                "AgentController_" + g_options.domain);
    }

    void stopAgent(const std::string& domain) {
        auto found = m_agents.find(domain);
        if (found == m_agents.end()) return;
        unwatch(found->second.ref);
        tell(found->second.ref, POISON_PILL, self());
        m_agents.erase(found);
    }

    GlobalWorkers m_workers;
    std::map<std::string, Entry> m_agents;
    std::map<std::string, DomainStorages> m_storages;
};

bool parse(int argc, char** argv, std::shared_ptr<StorageVolatile> overrides) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--url") {
            g_options.url = value;
        } else if (key == "--child-url") {
            g_options.childUrl = value;
        } else if (key == "--domain") {
            g_options.domain = value;
        } else if (key == "--secret") {
            g_options.secret = value;
        } else if (key == "--state") {
            g_options.state = value;
        } else if (key == "--agent-id") {
            g_options.agentId = value;
        } else if (key == "--agent-control") {
            g_options.agentControl = value == "on";
        } else if (key == "--set") {
            const auto equals = value.find('=');
            if (equals == std::string::npos) return false;
            overrides->set(value.substr(0, equals), value.substr(equals + 1));
        } else {
            return false;
        }
    }
    return (argc % 2) == 1 && !g_options.url.empty() && !g_options.domain.empty() && !g_options.state.empty();
}

} // namespace

int main(int argc, char** argv) {
    auto overrides = std::make_shared<StorageVolatile>();
    if (!parse(argc, argv, overrides)) {
        std::cerr << "usage: agent_driver --url URL --domain D --secret S --state DIR [--child-url URL] "
                     "[--set key=value]... [--agent-id ID] [--agent-control on]\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // The log goes to a file the test shows on failure; the process may end
    // with _exit, which would lose a buffered tail.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    setMainLogger(std::make_shared<PocoConsoleLog>("%H:%M:%S.%i %p %t"));
    // One layer, as the service's main key: it takes keys no default names.
    auto values = std::make_shared<StorageVolatile>();
    for (const char* name : {"agent_config", "buildinfo"}) {
        StorageMemFile file(name);
        file.forEachKey([&](const std::string& key) { values->set(key, file.getString(key)); });
    }
    overrides->forEachKey([&](const std::string& key) { values->set(key, overrides->getString(key)); });
    Config::global().reset();
    Config::global().addStorage(values);
    std::string level;
    if (overrides->tryGetString("driver.log-level", level)) setLogLevel(std::stoi(level));
    initNetworkSecurity();
    // A fixed identity: the link needs a non-loopback interface, whatever
    // the machine has.
    setInterfaceSource(fixedTestInterfaces);
    registerCloudLinkProps();
    registerProxyServiceProps();
    registerTcpSessionProps();
    registerUdpSessionProps();
    registerBaseWebSocketProps();
    registerSnmpProps();
    registerShellProps();
    // The agents' own counters in their performance reports (the health
    // reporter itself stays the placeholder here).
    setPerformanceStatsFactory([]() -> std::unique_ptr<PerformanceStats> {
        return std::make_unique<PerformanceStatsImpl>();
    });
    registerFtpProps();
    startActorSystem(Props::props<DriverRoot>());
    while (true) pause();
}
