#include "agentlib/syslog/SyslogProps.h"

#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/syslog/RavlinForwarder.h"
#include "agentlib/syslog/RavlinService.h"
#include "agentlib/syslog/RavlinSession.h"

void registerSyslogProps() {
    ActorProps::ravlinService = &RavlinService::props;
    ActorProps::ravlinSession = &RavlinSession::props;
    ActorProps::ravlinForwarder = &RavlinForwarder::props;
}
