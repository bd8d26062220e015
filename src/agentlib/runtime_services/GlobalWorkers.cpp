#include "agentlib/runtime_services/GlobalWorkers.h"

#include <string>

#include "agentlib/actor/Actor.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/core/Config.h"
#include "agentlib/actor/PlatformHooks.h"

namespace {

// A watched child of the running actor.
ActorRef makeWorker(const Props& props, const std::string& name, const DispatcherPtr& dispatcher) {
    return Actor::watch(Actor::actorOf(props, name, dispatcher));
}

}  // namespace

GlobalWorkers& GlobalWorkers::Initialize() {
    *this = GlobalWorkers();
    serviceDispatcher = makeDispatcher(config().getInt("service-dispatch-threads"), "service");
    ravlinDispatcher = makeDispatcher(config().getInt("ravlin-dispatch-threads"), "ravlin");
    flowdexDispatcher = makeDispatcher(config().getInt("flowdex-dispatch-threads"), "flowdex");

    const DispatcherPtr current = Actor::currentDispatcher();
    snmpWorker = makeWorker(ActorProps::globalSnmpWorker(), "GlobalSnmpWorker", current);
    icmpWorker = makeWorker(ActorProps::nmapPingWorker(), "IcmpWorker", current);
    platformActor = Actor::watch(platformHelperActor(current));
    telnetService = makeWorker(ActorProps::telnetService(), "TelnetService", current);
    ftpServer = makeWorker(ActorProps::ftpServer(), "FtpServer", current);
    subnetMap = makeWorker(ActorProps::subnetMap(), "SubnetMap", current);
    udpManager = makeWorker(ActorProps::udpManager(subnetMap), "UdpManager", current);
    if (config().getInt("HealthMonitor.enable") != 0) {
        healthMonitor = makeWorker(ActorProps::healthMonitor(), "HealthMonitor", current);
    }
    ravlinForwarderOld = makeWorker(ActorProps::ravlinForwarder(false), "RavlinForwarder_old", ravlinDispatcher);
    ravlinForwarderNew = makeWorker(ActorProps::ravlinForwarder(true), "RavlinForwarder_new", ravlinDispatcher);
    flowdexForwarderOld = makeWorker(ActorProps::flowdexForwarder(false), "FlowdexForwarder_old", flowdexDispatcher);
    flowdexForwarderNew = makeWorker(ActorProps::flowdexForwarder(true), "FlowdexForwarder_new", flowdexDispatcher);

    platformWorkersCreatedHook();
    platformWorkersReadyHook();
    return *this;
}
