#include "agentlib/ftp/FtpProps.h"

#include "agentlib/ftp/FtpServer.h"
#include "agentlib/ftp/FtpService.h"
#include "agentlib/ftp/FtpSession.h"
#include "agentlib/runtime_services/ActorProps.h"

void registerFtpProps() {
    ActorProps::ftpServer = &FtpServer::props;
    ActorProps::ftpService = &FtpService::props;
    ActorProps::ftpSession = &FtpSession::props;
}
