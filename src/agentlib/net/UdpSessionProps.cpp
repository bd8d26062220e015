#include "agentlib/net/UdpSessionProps.h"

#include <Poco/Net/MulticastSocket.h>

#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/net/UdpBoundSession.h"
#include "agentlib/net/UdpListener.h"
#include "agentlib/net/UdpManager.h"
#include "agentlib/net/UdpSendingSession.h"

void registerUdpSessionProps() {
    ActorProps::udpBoundSession = &UdpBoundSession::props;
    ActorProps::udpSendingSession = &UdpSendingSession::props;
    ActorProps::udpListener = &UdpListener<Poco::Net::MulticastSocket>::props;
    ActorProps::udpManager = &UdpManager::props;
}
