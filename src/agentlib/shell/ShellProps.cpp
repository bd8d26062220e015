#include "agentlib/shell/ShellProps.h"

#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/shell/CommandExecutorActor.h"

void registerShellProps() {
    ActorProps::commandExecutor = [] { return CommandExecutorActor::props(); };
}
