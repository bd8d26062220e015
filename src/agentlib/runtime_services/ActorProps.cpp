#include "agentlib/runtime_services/ActorProps.h"

#include <string>

#include "agentlib/actor/ErrorActor.h"
#include "agentlib/core/Log.h"
#include "agentlib/schemas/DebugString.h"

namespace {

// Whatever the arguments: an actor that logs every message it gets.
const auto kPlaceholder = [](auto&&...) { return Props::props<ErrorActor>(); };

// Stands for a subsystem this build does not have, where what reaches it is
// the agent's own routine traffic (health metrics every few seconds, link
// state broadcasts) rather than a request somebody waits on: an error line
// per message would bury real faults, so it says once that the subsystem is
// missing and drops the rest at debug level.
class NotBuiltActor : public Actor {
public:
    using Actor::receive;
    explicit NotBuiltActor(std::string what) : m_what(std::move(what)) {}
    void preStart() override {
        if (logLevel() >= 6) log(6, m_what + " is not built in this version; its messages are dropped");
    }
    void receive(std::shared_ptr<Message const> const& message) override {
        if (logLevel() >= 7) log(7, m_what + " is not built; dropped " + shortDebugString(message->protocol, 120));
    }

private:
    std::string m_what;
};

Props notBuilt(const std::string& what) {
    return Props([what]() -> Actor* { return new NotBuiltActor(what); });
}

const auto kNoHealth = [] { return notBuilt("Health reporting"); };
const auto kNoFlowCollector = [](auto&&...) { return notBuilt("Flow collection"); };
const auto kNoFlowForwarder = [](bool newCluster) {
    return notBuilt(std::string("Flow forwarding to the ") + (newCluster ? "new" : "old") + " cluster");
};
const auto kNoSyslogForwarder = [](bool newCluster) {
    return notBuilt(std::string("Syslog forwarding to the ") + (newCluster ? "new" : "old") + " cluster");
};

const auto kRefuseSimulator = [](std::string domain) {
    if (logLevel() >= 3) log(3, "Simulator not initialized for: " + domain);
    return false;
};

}  // namespace

namespace ActorProps {

std::function<Props(ActorRef snmpWorker)> snmpV2Worker = kPlaceholder;
std::function<Props()> httpV2Worker = kPlaceholder;
std::function<Props(GlobalWorkers const&, Domain, Storage*)> agentController = kPlaceholder;
std::function<bool(std::string domain)> simulatorInit = kRefuseSimulator;
std::function<Props(GlobalWorkers const&, Domain, std::string, Storage*, Storage*, bool)> agent = kPlaceholder;
std::function<Props(UdpProxyControl const&, ActorRef, ActorRef, ActorRef)> udpListener = kPlaceholder;
std::function<Props(ActorRef subnetMap)> udpManager = kPlaceholder;
std::function<Props()> healthMonitor = kNoHealth;
std::function<Props()> subnetMap = kPlaceholder;
std::function<Props(ActorRef agent, ActorRef oldForwarder, ActorRef newForwarder, ActorRef udpManager)> ravlinSession = kPlaceholder;
std::function<Props(ActorRef oldForwarder, ActorRef newForwarder, ActorRef udpManager)> ravlinService = kPlaceholder;
std::function<Props(bool newCluster)> ravlinForwarder = kNoSyslogForwarder;
std::function<Props(ActorRef oldForwarder, ActorRef newForwarder, ActorRef udpManager)> flowdexCollector = kNoFlowCollector;
std::function<Props(bool newCluster)> flowdexForwarder = kNoFlowForwarder;
std::function<Props()> tcpDataManager = kPlaceholder;
std::function<Props()> webSocketDataManager = kPlaceholder;
std::function<Props()> commandExecutor = kPlaceholder;
std::function<Props()> udpDataManager = kPlaceholder;
std::function<Props()> snmpDataManager = kPlaceholder;
std::function<Props()> httpDataManager = kPlaceholder;
std::function<Props()> nmapDataManager = kPlaceholder;
std::function<Props()> upgradeActor = kPlaceholder;
std::function<Props()> telnetService = kPlaceholder;
std::function<Props()> ftpServer = kPlaceholder;
std::function<Props(ActorRef, ActorRef, int, std::string)> ftpSession = kPlaceholder;
std::function<Props(ActorRef, std::string)> ftpService = kPlaceholder;
std::function<Props()> sshService = kPlaceholder;
std::function<Props(ActorRef agent, int sessionId)> sshSession = kPlaceholder;
std::function<Props(Domain, ActorRef)> udpService = kPlaceholder;
std::function<Props(ActorRef, ActorRef, int, int, Domain, ActorRef)> udpBoundSession = kPlaceholder;
std::function<Props(ActorRef, int)> udpSendingSession = kPlaceholder;
std::function<Props()> tcpService = kPlaceholder;
std::function<Props(ActorRef, int)> tcpBoundSession = kPlaceholder;
std::function<Props(ActorRef, int, std::shared_ptr<Poco::Net::StreamSocket>)> tcpAcceptedConnection = kPlaceholder;
std::function<Props(ActorRef, int, bool)> tcpSecureConnectSession = kPlaceholder;
std::function<Props(ActorRef, int)> tcpConnectSession = kPlaceholder;
std::function<Props()> httpService = kPlaceholder;
std::function<Props(Props const& worker)> httpConnectionSession = kPlaceholder;
std::function<Props(Props const& worker)> httpRequestSession = kPlaceholder;
std::function<Props()> httpWorker = kPlaceholder;
std::function<Props(ActorRef snmpWorker)> snmpRowWalker = kPlaceholder;
std::function<Props()> domainSnmpWorker = kPlaceholder;
std::function<Props()> globalSnmpWorker = kPlaceholder;
std::function<Props(ActorRef)> snmpService = kPlaceholder;
std::function<Props(ActorRef, ActorRef, int)> snmpSession = kPlaceholder;
std::function<Props(ActorRef snmpWorker, SnmpSettings const&)> snmpWalker = kPlaceholder;
std::function<Props(ActorRef, ActorRef, ActorRef)> nmapService = kPlaceholder;
std::function<Props()> nmapPingWorker = kPlaceholder;
std::function<Props(ActorRef)> nmapMultiPingWorker = kPlaceholder;
std::function<Props(ActorRef)> nmapScanManager = kPlaceholder;
std::function<Props(ActorRef, ActorRef, ActorRef)> nmapScanWorker = kPlaceholder;
std::function<Props(ActorRef, int, ActorRef, ActorRef, ActorRef, ActorRef)> nmapSession = kPlaceholder;
std::function<Props(std::string const&, std::string const&)> agentIdActor = kPlaceholder;
std::function<Props(std::string const&, std::string const&, std::string const&, std::string const&,
                    std::string const&, std::shared_ptr<Association>)>
    webSocket = kPlaceholder;
std::function<Props(ActorRef)> pingService = kPlaceholder;
std::function<Props(ActorRef, ActorRef)> pingWorker = kPlaceholder;
std::function<Props(HttpRequest const&, std::string const&, std::string const&, int const&, int const&, bool const&,
                    bool const&, std::string)>
    baseWebSocket = kPlaceholder;

void resetToPlaceholders() {
    snmpV2Worker = kPlaceholder;
    httpV2Worker = kPlaceholder;
    agentController = kPlaceholder;
    simulatorInit = kRefuseSimulator;
    agent = kPlaceholder;
    udpListener = kPlaceholder;
    udpManager = kPlaceholder;
    healthMonitor = kNoHealth;
    subnetMap = kPlaceholder;
    ravlinSession = kPlaceholder;
    ravlinService = kPlaceholder;
    ravlinForwarder = kNoSyslogForwarder;
    flowdexCollector = kNoFlowCollector;
    flowdexForwarder = kNoFlowForwarder;
    tcpDataManager = kPlaceholder;
    webSocketDataManager = kPlaceholder;
    commandExecutor = kPlaceholder;
    udpDataManager = kPlaceholder;
    snmpDataManager = kPlaceholder;
    httpDataManager = kPlaceholder;
    nmapDataManager = kPlaceholder;
    upgradeActor = kPlaceholder;
    telnetService = kPlaceholder;
    ftpServer = kPlaceholder;
    ftpSession = kPlaceholder;
    ftpService = kPlaceholder;
    sshService = kPlaceholder;
    sshSession = kPlaceholder;
    udpService = kPlaceholder;
    udpBoundSession = kPlaceholder;
    udpSendingSession = kPlaceholder;
    tcpService = kPlaceholder;
    tcpBoundSession = kPlaceholder;
    tcpAcceptedConnection = kPlaceholder;
    tcpSecureConnectSession = kPlaceholder;
    tcpConnectSession = kPlaceholder;
    httpService = kPlaceholder;
    httpConnectionSession = kPlaceholder;
    httpRequestSession = kPlaceholder;
    httpWorker = kPlaceholder;
    snmpRowWalker = kPlaceholder;
    domainSnmpWorker = kPlaceholder;
    globalSnmpWorker = kPlaceholder;
    snmpService = kPlaceholder;
    snmpSession = kPlaceholder;
    snmpWalker = kPlaceholder;
    nmapService = kPlaceholder;
    nmapPingWorker = kPlaceholder;
    nmapMultiPingWorker = kPlaceholder;
    nmapScanManager = kPlaceholder;
    nmapScanWorker = kPlaceholder;
    nmapSession = kPlaceholder;
    agentIdActor = kPlaceholder;
    webSocket = kPlaceholder;
    pingService = kPlaceholder;
    pingWorker = kPlaceholder;
    baseWebSocket = kPlaceholder;
}

}  // namespace ActorProps
