#pragma once
// The actors and dispatchers that exist once per process and are shared by
// every tenant domain. The root actor makes them once, in its preStart, and
// hands the value on by copy to the agent manager and from there to every
// agent and agent-control actor; copies share the actors and dispatchers.

#include "agentlib/actor/ActorRef.h"
#include "agentlib/actor/Dispatcher.h"

class GlobalWorkers {
public:
    ActorRef snmpWorker;                // "GlobalSnmpWorker"
    ActorRef icmpWorker;                // "IcmpWorker"
    ActorRef platformActor;             // the platform's helper actor; empty on Linux
    ActorRef telnetService;             // "TelnetService"
    ActorRef ftpServer;                 // "FtpServer"
    ActorRef ravlinForwarderOld;        // "RavlinForwarder_old"
    ActorRef ravlinForwarderNew;        // "RavlinForwarder_new"
    ActorRef flowdexForwarderOld;       // "FlowdexForwarder_old"
    ActorRef flowdexForwarderNew;       // "FlowdexForwarder_new"
    ActorRef subnetMap;                 // "SubnetMap"
    ActorRef healthMonitor;             // "HealthMonitor", empty when HealthMonitor.enable is 0
    ActorRef udpManager;                // "UdpManager"
    ActorRef spare;                     // never set
    DispatcherPtr serviceDispatcher;    // "service"
    DispatcherPtr ravlinDispatcher;     // "ravlin"
    DispatcherPtr flowdexDispatcher;    // "flowdex"

    // Clears every member, then makes the dispatchers and the actors through
    // the ActorProps hooks, as children of the running actor that it
    // watches. Runs inside an actor's handler (the root's preStart). A
    // missing thread-cap key throws the configuration's error.
    GlobalWorkers& Initialize();
};
