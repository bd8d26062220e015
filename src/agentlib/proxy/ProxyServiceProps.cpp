#include "agentlib/proxy/ProxyServiceProps.h"

#include "agentlib/core/ActorProps.h"
#include "agentlib/proxy/TcpService.h"
#include "agentlib/proxy/UdpService.h"

void registerProxyServiceProps() {
    ActorProps::tcpService = &TcpService::props;
    ActorProps::udpService = &UdpService::props;
}
