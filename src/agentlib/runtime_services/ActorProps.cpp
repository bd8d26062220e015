#include "agentlib/runtime_services/ActorProps.h"

#include <string>

#include "agentlib/actor/ErrorActor.h"
#include "agentlib/core/Log.h"

namespace {

// A hook whose real actor kind this system has: a placeholder that says, as
// it is created, which hook the process left unregistered.
auto placeholder(const char* hook) {
    return [hook](auto&&...) { return placeholderProps(std::string("ActorProps::") + hook); };
}

// A hook whose real actor kind is outside this system (the simulator's data
// managers and SNMP worker): an actor that only logs what it gets.
const auto kOutsidePlaceholder = [](auto&&...) { return Props::props<ErrorActor>(); };

const auto kRefuseSimulator = [](std::string domain) {
    if (logLevel() >= 3) log(3, "Simulator not initialized for: " + domain);
    return false;
};

}  // namespace

namespace ActorProps {

std::function<Props(ActorRef snmpWorker)> snmpV2Worker = placeholder("snmpV2Worker");
std::function<Props()> httpV2Worker = placeholder("httpV2Worker");
std::function<Props(GlobalWorkers const&, Domain, Storage*)> agentController = placeholder("agentController");
std::function<bool(std::string domain)> simulatorInit = kRefuseSimulator;
std::function<Props(GlobalWorkers const&, Domain, std::string, Storage*, Storage*, bool)> agent = placeholder("agent");
std::function<Props(UdpProxyControl const&, ActorRef, ActorRef, ActorRef)> udpListener = placeholder("udpListener");
std::function<Props(ActorRef subnetMap)> udpManager = placeholder("udpManager");
std::function<Props()> healthMonitor = placeholder("healthMonitor");
std::function<Props()> subnetMap = placeholder("subnetMap");
std::function<Props(ActorRef agent, ActorRef oldForwarder, ActorRef newForwarder, ActorRef udpManager)> ravlinSession =
    placeholder("ravlinSession");
std::function<Props(ActorRef oldForwarder, ActorRef newForwarder, ActorRef udpManager)> ravlinService =
    placeholder("ravlinService");
std::function<Props(bool newCluster)> ravlinForwarder = placeholder("ravlinForwarder");
std::function<Props(ActorRef oldForwarder, ActorRef newForwarder, ActorRef udpManager)> flowdexCollector =
    placeholder("flowdexCollector");
std::function<Props(bool newCluster)> flowdexForwarder = placeholder("flowdexForwarder");
std::function<Props()> tcpDataManager = kOutsidePlaceholder;
std::function<Props()> webSocketDataManager = kOutsidePlaceholder;
std::function<Props()> commandExecutor = placeholder("commandExecutor");
std::function<Props()> udpDataManager = kOutsidePlaceholder;
std::function<Props()> snmpDataManager = kOutsidePlaceholder;
std::function<Props()> httpDataManager = kOutsidePlaceholder;
std::function<Props()> nmapDataManager = kOutsidePlaceholder;
std::function<Props()> upgradeActor = placeholder("upgradeActor");
std::function<Props()> telnetService = placeholder("telnetService");
std::function<Props()> ftpServer = placeholder("ftpServer");
std::function<Props(ActorRef, ActorRef, int, std::string)> ftpSession = placeholder("ftpSession");
std::function<Props(ActorRef, std::string)> ftpService = placeholder("ftpService");
std::function<Props()> sshService = placeholder("sshService");
std::function<Props(ActorRef agent, int sessionId)> sshSession = placeholder("sshSession");
std::function<Props(Domain, ActorRef)> udpService = placeholder("udpService");
std::function<Props(ActorRef, ActorRef, int, int, Domain, ActorRef)> udpBoundSession = placeholder("udpBoundSession");
std::function<Props(ActorRef, int)> udpSendingSession = placeholder("udpSendingSession");
std::function<Props()> tcpService = placeholder("tcpService");
std::function<Props(ActorRef, int)> tcpBoundSession = placeholder("tcpBoundSession");
std::function<Props(ActorRef, int, std::shared_ptr<Poco::Net::StreamSocket>)> tcpAcceptedConnection =
    placeholder("tcpAcceptedConnection");
std::function<Props(ActorRef, int, bool)> tcpSecureConnectSession = placeholder("tcpSecureConnectSession");
std::function<Props(ActorRef, int)> tcpConnectSession = placeholder("tcpConnectSession");
std::function<Props()> httpService = placeholder("httpService");
std::function<Props(Props const& worker)> httpConnectionSession = placeholder("httpConnectionSession");
std::function<Props(Props const& worker)> httpRequestSession = placeholder("httpRequestSession");
std::function<Props()> httpWorker = placeholder("httpWorker");
std::function<Props(ActorRef snmpWorker)> snmpRowWalker = placeholder("snmpRowWalker");
std::function<Props()> domainSnmpWorker = kOutsidePlaceholder;
std::function<Props()> globalSnmpWorker = placeholder("globalSnmpWorker");
std::function<Props(ActorRef)> snmpService = placeholder("snmpService");
std::function<Props(ActorRef, ActorRef, int)> snmpSession = placeholder("snmpSession");
std::function<Props(ActorRef snmpWorker, SnmpSettings const&)> snmpWalker = placeholder("snmpWalker");
std::function<Props(ActorRef, ActorRef, ActorRef)> nmapService = placeholder("nmapService");
std::function<Props()> nmapPingWorker = placeholder("nmapPingWorker");
std::function<Props(ActorRef)> nmapMultiPingWorker = placeholder("nmapMultiPingWorker");
std::function<Props(ActorRef)> nmapScanManager = placeholder("nmapScanManager");
std::function<Props(ActorRef, ActorRef, ActorRef)> nmapScanWorker = placeholder("nmapScanWorker");
std::function<Props(ActorRef, int, ActorRef, ActorRef, ActorRef, ActorRef)> nmapSession = placeholder("nmapSession");
std::function<Props(std::string const&, std::string const&)> agentIdActor = placeholder("agentIdActor");
std::function<Props(std::string const&, std::string const&, std::string const&, std::string const&, std::string const&,
                    std::shared_ptr<Association>)>
    webSocket = placeholder("webSocket");
std::function<Props(ActorRef)> pingService = placeholder("pingService");
std::function<Props(ActorRef, ActorRef)> pingWorker = placeholder("pingWorker");
std::function<Props(HttpRequest const&, std::string const&, std::string const&, int const&, int const&, bool const&,
                    bool const&, std::string)>
    baseWebSocket = placeholder("baseWebSocket");

void resetToPlaceholders() {
    snmpV2Worker = placeholder("snmpV2Worker");
    httpV2Worker = placeholder("httpV2Worker");
    agentController = placeholder("agentController");
    simulatorInit = kRefuseSimulator;
    agent = placeholder("agent");
    udpListener = placeholder("udpListener");
    udpManager = placeholder("udpManager");
    healthMonitor = placeholder("healthMonitor");
    subnetMap = placeholder("subnetMap");
    ravlinSession = placeholder("ravlinSession");
    ravlinService = placeholder("ravlinService");
    ravlinForwarder = placeholder("ravlinForwarder");
    flowdexCollector = placeholder("flowdexCollector");
    flowdexForwarder = placeholder("flowdexForwarder");
    tcpDataManager = kOutsidePlaceholder;
    webSocketDataManager = kOutsidePlaceholder;
    commandExecutor = placeholder("commandExecutor");
    udpDataManager = kOutsidePlaceholder;
    snmpDataManager = kOutsidePlaceholder;
    httpDataManager = kOutsidePlaceholder;
    nmapDataManager = kOutsidePlaceholder;
    upgradeActor = placeholder("upgradeActor");
    telnetService = placeholder("telnetService");
    ftpServer = placeholder("ftpServer");
    ftpSession = placeholder("ftpSession");
    ftpService = placeholder("ftpService");
    sshService = placeholder("sshService");
    sshSession = placeholder("sshSession");
    udpService = placeholder("udpService");
    udpBoundSession = placeholder("udpBoundSession");
    udpSendingSession = placeholder("udpSendingSession");
    tcpService = placeholder("tcpService");
    tcpBoundSession = placeholder("tcpBoundSession");
    tcpAcceptedConnection = placeholder("tcpAcceptedConnection");
    tcpSecureConnectSession = placeholder("tcpSecureConnectSession");
    tcpConnectSession = placeholder("tcpConnectSession");
    httpService = placeholder("httpService");
    httpConnectionSession = placeholder("httpConnectionSession");
    httpRequestSession = placeholder("httpRequestSession");
    httpWorker = placeholder("httpWorker");
    snmpRowWalker = placeholder("snmpRowWalker");
    domainSnmpWorker = kOutsidePlaceholder;
    globalSnmpWorker = placeholder("globalSnmpWorker");
    snmpService = placeholder("snmpService");
    snmpSession = placeholder("snmpSession");
    snmpWalker = placeholder("snmpWalker");
    nmapService = placeholder("nmapService");
    nmapPingWorker = placeholder("nmapPingWorker");
    nmapMultiPingWorker = placeholder("nmapMultiPingWorker");
    nmapScanManager = placeholder("nmapScanManager");
    nmapScanWorker = placeholder("nmapScanWorker");
    nmapSession = placeholder("nmapSession");
    agentIdActor = placeholder("agentIdActor");
    webSocket = placeholder("webSocket");
    pingService = placeholder("pingService");
    pingWorker = placeholder("pingWorker");
    baseWebSocket = placeholder("baseWebSocket");
}

}  // namespace ActorProps
