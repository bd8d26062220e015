#include "service/RegisterAllProps.h"

#include "agentlib/cloud/CloudLinkProps.h"
#include "agentlib/ftp/FtpProps.h"
#include "agentlib/net/BaseWebSocketProps.h"
#include "agentlib/net/TcpSessionProps.h"
#include "agentlib/net/UdpSessionProps.h"
#include "agentlib/proxy/ProxyServiceProps.h"
#include "agentlib/scan/ScanProps.h"
#include "agentlib/snmp/SnmpProps.h"

void registerAllProps() {
    registerTcpSessionProps();
    registerUdpSessionProps();
    registerBaseWebSocketProps();
    registerCloudLinkProps();
    registerProxyServiceProps();
    registerScanProps();
    registerSnmpProps();
    registerFtpProps();
}
