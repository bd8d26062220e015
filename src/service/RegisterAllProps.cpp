#include "service/RegisterAllProps.h"

#include "agentlib/cloud/CloudLinkProps.h"
#include "agentlib/flow/FlowProps.h"
#include "agentlib/health/HealthProps.h"
#include "agentlib/ftp/FtpProps.h"
#include "agentlib/net/BaseWebSocketProps.h"
#include "agentlib/net/TcpSessionProps.h"
#include "agentlib/net/UdpSessionProps.h"
#include "agentlib/proxy/HttpManagerBase.h"
#include "agentlib/proxy/ProxyServiceProps.h"
#include "agentlib/release/ReleaseProps.h"
#include "agentlib/scan/ScanProps.h"
#include "agentlib/shell/ShellProps.h"
#include "agentlib/shell/ShellRoot.h"
#include "agentlib/snmp/SnmpProps.h"
#include "agentlib/syslog/SyslogProps.h"
#include "service/AgentRegistry.h"
#include "service/ServiceHostProps.h"
#include "agentlib/terminal/TerminalProps.h"

void registerAllProps() {
    registerTcpSessionProps();
    registerUdpSessionProps();
    registerBaseWebSocketProps();
    registerCloudLinkProps();
    registerProxyServiceProps();
    registerScanProps();
    registerSnmpProps();
    registerSyslogProps();
    registerFlowProps();
    registerShellProps();
    ServiceHostProps::shellRoot = [](const std::string& commands) { return ShellRoot::props(commands); };
    registerHealthProps();
    registerTerminalProps();
    registerFtpProps();
    // Release keys only from the main registry key: never from the remotely
    // installed extra configuration.
    registerReleaseProps(&HttpManager::props, [](const std::string& name) { return getRegistryString(name); });
    ServiceHostProps::releaseManager = &releaseManagerProps;
}
