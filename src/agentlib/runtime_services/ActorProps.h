#pragma once
// The process-wide factory hooks: one function object per actor kind that
// returns the kind's Props. Creators call the hook, never the class's props,
// so a process (or a test) decides which actor kinds are real.
//
// Every hook starts out as a placeholder that answers nothing. Where this
// system has the real actor kind, the placeholder logs one error line naming
// the hook as it is created: a process that reaches it forgot a
// registration. The simulator's data managers and SNMP worker are outside
// this system; their placeholders (ErrorActor) only log what they get, and
// simulatorInit refuses every domain. Each subsystem that provides actor
// kinds assigns its hooks in one registration function that each process
// role calls at start-up for the hooks it uses, before the actor system
// starts; nothing assigns a hook from a static initialiser, so no order of
// initialisation across files matters. The hooks are read-only once actors
// run.

#include <functional>
#include <memory>
#include <string>

#include "agentlib/actor/ActorRef.h"
#include "agentlib/actor/Props.h"

class Association;
class GlobalWorkers;
class HttpRequest;
class Storage;
class DomainInfo;
class SnmpSettings;
class UdpProxyControl;
namespace Poco::Net {
class StreamSocket;
}

namespace ActorProps {

using Domain = std::shared_ptr<DomainInfo const>;

extern std::function<Props(ActorRef snmpWorker)> snmpV2Worker;
extern std::function<Props()> httpV2Worker;
extern std::function<Props(GlobalWorkers const&, Domain, Storage*)> agentController;
extern std::function<bool(std::string domain)> simulatorInit;
extern std::function<Props(GlobalWorkers const&, Domain, std::string, Storage*, Storage*, bool)> agent;
extern std::function<Props(UdpProxyControl const&, ActorRef, ActorRef, ActorRef)> udpListener;
extern std::function<Props(ActorRef subnetMap)> udpManager;
extern std::function<Props()> healthMonitor;
extern std::function<Props()> subnetMap;
extern std::function<Props(ActorRef agent, ActorRef oldForwarder, ActorRef newForwarder, ActorRef udpManager)>
    ravlinSession;
extern std::function<Props(ActorRef oldForwarder, ActorRef newForwarder, ActorRef udpManager)> ravlinService;
extern std::function<Props(bool newCluster)> ravlinForwarder;
extern std::function<Props(ActorRef oldForwarder, ActorRef newForwarder, ActorRef udpManager)> flowdexCollector;
extern std::function<Props(bool newCluster)> flowdexForwarder;
extern std::function<Props()> tcpDataManager;
extern std::function<Props()> webSocketDataManager;
extern std::function<Props()> commandExecutor;
extern std::function<Props()> udpDataManager;
extern std::function<Props()> snmpDataManager;
extern std::function<Props()> httpDataManager;
extern std::function<Props()> nmapDataManager;
extern std::function<Props()> upgradeActor;
extern std::function<Props()> telnetService;
extern std::function<Props()> ftpServer;
extern std::function<Props(ActorRef, ActorRef, int, std::string)> ftpSession;
extern std::function<Props(ActorRef, std::string)> ftpService;
extern std::function<Props()> sshService;
extern std::function<Props(ActorRef agent, int sessionId)> sshSession;
extern std::function<Props(Domain, ActorRef)> udpService;
extern std::function<Props(ActorRef, ActorRef, int, int, Domain, ActorRef)> udpBoundSession;
extern std::function<Props(ActorRef, int)> udpSendingSession;
extern std::function<Props()> tcpService;
extern std::function<Props(ActorRef, int)> tcpBoundSession;
extern std::function<Props(ActorRef, int, std::shared_ptr<Poco::Net::StreamSocket>)> tcpAcceptedConnection;
extern std::function<Props(ActorRef, int, bool)> tcpSecureConnectSession;
extern std::function<Props(ActorRef, int)> tcpConnectSession;
extern std::function<Props()> httpService;
extern std::function<Props(Props const& worker)> httpConnectionSession;
extern std::function<Props(Props const& worker)> httpRequestSession;
extern std::function<Props()> httpWorker;
extern std::function<Props(ActorRef snmpWorker)> snmpRowWalker;
extern std::function<Props()> domainSnmpWorker;
extern std::function<Props()> globalSnmpWorker;
extern std::function<Props(ActorRef)> snmpService;
extern std::function<Props(ActorRef, ActorRef, int)> snmpSession;
extern std::function<Props(ActorRef snmpWorker, SnmpSettings const&)> snmpWalker;
extern std::function<Props(ActorRef, ActorRef, ActorRef)> nmapService;
extern std::function<Props()> nmapPingWorker;
extern std::function<Props(ActorRef)> nmapMultiPingWorker;
extern std::function<Props(ActorRef)> nmapScanManager;
extern std::function<Props(ActorRef, ActorRef, ActorRef)> nmapScanWorker;
extern std::function<Props(ActorRef, int, ActorRef, ActorRef, ActorRef, ActorRef)> nmapSession;
extern std::function<Props(std::string const&, std::string const&)> agentIdActor;
// The cloud WebSocket: tenant URL, secret, parent domain, parent id, agent id, association.
extern std::function<Props(std::string const&, std::string const&, std::string const&, std::string const&,
                           std::string const&, std::shared_ptr<Association>)>
    webSocket;
extern std::function<Props(ActorRef)> pingService;
extern std::function<Props(ActorRef, ActorRef)> pingWorker;
// The generic WebSocket: upgrade request description, Basic user and
// password, ping interval (ms), receive time-out (s), report pongs, verbose,
// switch name.
extern std::function<Props(HttpRequest const&, std::string const&, std::string const&, int const&, int const&,
                           bool const&, bool const&, std::string)>
    baseWebSocket;

// Puts every hook back to its placeholder (tests, and a process that wants
// a clean set before its registrations).
void resetToPlaceholders();

}  // namespace ActorProps
