#include "agentlib/core/ActorProps.h"

#include "agentlib/actor/ErrorActor.h"
#include "agentlib/core/Log.h"

namespace {

// Whatever the arguments: an actor that logs every message it gets.
const auto kPlaceholder = [](auto&&...) { return Props::props<ErrorActor>(); };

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
std::function<Props()> healthMonitor = kPlaceholder;
std::function<Props()> subnetMap = kPlaceholder;
std::function<Props(ActorRef agent, ActorRef oldForwarder, ActorRef newForwarder, ActorRef udpManager)> ravlinSession = kPlaceholder;
std::function<Props(ActorRef oldForwarder, ActorRef newForwarder, ActorRef udpManager)> ravlinService = kPlaceholder;
std::function<Props(bool newCluster)> ravlinForwarder = kPlaceholder;
std::function<Props(ActorRef oldForwarder, ActorRef newForwarder, ActorRef udpManager)> flowdexCollector = kPlaceholder;
std::function<Props(bool newCluster)> flowdexForwarder = kPlaceholder;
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
    healthMonitor = kPlaceholder;
    subnetMap = kPlaceholder;
    ravlinSession = kPlaceholder;
    ravlinService = kPlaceholder;
    ravlinForwarder = kPlaceholder;
    flowdexCollector = kPlaceholder;
    flowdexForwarder = kPlaceholder;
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
