#include "agentlib/terminal/TerminalProps.h"

#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/terminal/SshService.h"
#include "agentlib/terminal/SshSession.h"
#include "agentlib/terminal/TelnetService.h"

void registerTerminalProps() {
    ActorProps::sshService = &Props::props<SshService>;
    ActorProps::sshSession = &SshSession::props;
    ActorProps::telnetService = &TelnetService::props;
}
