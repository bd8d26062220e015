#include "agentlib/net/TcpSessionProps.h"

#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/net/TcpAcceptedConnection.h"
#include "agentlib/net/TcpBoundSession.h"
#include "agentlib/net/TcpConnectSession.h"
#include "agentlib/net/TcpSecureConnectSession.h"

void registerTcpSessionProps() {
    ActorProps::tcpConnectSession = &TcpConnectSession<Poco::Net::StreamSocket>::props;
    ActorProps::tcpSecureConnectSession = &TcpSecureConnectSession<Poco::Net::SecureStreamSocket>::props;
    ActorProps::tcpBoundSession = &TcpBoundSession<Poco::Net::ServerSocket>::props;
    ActorProps::tcpAcceptedConnection = &TcpAcceptedConnection<Poco::Net::StreamSocket>::props;
}
