// The upgrade half of an agent process, as a program of its own:
//   kesto_upgrade_agent_helper <install folder> <running version> <base URL> <version> <log file>
// It runs the real release manager and the real "Upgrader", hands the
// upgrader the cloud's version request and lets the process end as an
// installed upgrade ends it (exit status 41). The release keys come from the
// local settings (the registry the environment names), as in the service.

#include "agentlib/actor/Actor.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/ActorSystem.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/FileLogger.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/StorageMemFile.h"
#include "agentlib/core/StorageVolatile.h"
#include "agentlib/net/NetworkSecurity.h"
#include "agentlib/net/Selecter.h"
#include "agentlib/release/BaseReleaseManager.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "service/RegisterAllProps.h"
#include "service/ServiceHostProps.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

// Installs the select front the download child needs, then starts the
// release manager as the agent's root does.
class UpgradeRoot : public Actor {
public:
    void preStart() override {
        Selecter::installGlobal();
        actorOf(ServiceHostProps::releaseManager("KestoService", "KestoAgentService", ActorRef()), "ReleaseManager");
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: kesto_upgrade_agent_helper <install folder> <running version> <base URL> <version> <log file>\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    auto storage = std::make_shared<StorageVolatile>();
    StorageMemFile defaults("agent_config");
    defaults.forEachKey([&](const std::string& key) { storage->set(key, defaults.getString(key)); });
    storage->set("install-dir", argv[1]);
    storage->set("build-version", argv[2]);
    storage->set("ReleaseManager.upgrade-tries", "1");
    storage->set("ReleaseManager.unzip-path", "");
    storage->set("DiskReserve.max-bytes", "1048576");
    storage->set("DiskReserve.margin-bytes", "4096");
    storage->set("agent-upgrade-version", "");
    storage->set("watchdog-upgrade-version", "");
    Config::global().reset();
    Config::global().addStorage(storage);
    setLogLevel(7);
    setMainLogger(std::make_shared<FileLogger>(argv[5], true));
    initNetworkSecurity();
    registerAllProps();

    startActorSystem(Props::props<UpgradeRoot>());
    // The upgrader addresses the release manager only once it has started.
    for (int i = 0; i < 30000 && !BaseReleaseManager::instance(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!BaseReleaseManager::instance()) {
        std::fprintf(stderr, "the release manager did not start\n");
        return 3;
    }
    ActorRef upgrader = Actor::actorOf(ActorProps::upgradeActor(), rootActor(), "Upgrader", defaultDispatcher());
    auto request = newMessage(0);
    request->ctx.mutable_gate_session()->set_id(0);
    GetVersionSourceMsg* source = request->protocol.mutable_v1()->mutable_gate()->mutable_get_version_source();
    source->set_base_url(argv[3]);
    source->set_version(argv[4]);
    upgrader->tell(ActorRef(), request);
    // A completed upgrade ends the process from the release manager.
    awaitActorSystem();
    return 1;
}
