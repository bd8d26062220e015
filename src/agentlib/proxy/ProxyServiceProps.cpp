#include "agentlib/proxy/ProxyServiceProps.h"

#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/proxy/HttpService.h"
#include "agentlib/proxy/HttpSessionBase.h"
#include "agentlib/proxy/HttpV2Worker.h"
#include "agentlib/proxy/HttpWorker.h"
#include "agentlib/proxy/TcpService.h"
#include "agentlib/proxy/UdpService.h"

void registerProxyServiceProps() {
    ActorProps::tcpService = &TcpService::props;
    ActorProps::udpService = &UdpService::props;
    ActorProps::httpService = &HttpService::props;
    ActorProps::httpRequestSession = &HttpRequestSession::props;
    ActorProps::httpConnectionSession = &HttpConnectionSession::props;
    ActorProps::httpWorker = &HttpWorker::props;
    ActorProps::httpV2Worker = &HttpV2Worker::props;
}
