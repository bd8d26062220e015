#include "agentlib/terminal/SshDiagnostics.h"

#include "agentlib/actor/Actor.h"
#include "agentlib/cloud/Agent.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"

int sshDiagnosticLevel() { return getConfigIntOr("SshService.global-debug", 0) != 0 ? 6 : 7; }

void sshDiagnostic(const std::string& text, bool toCloud, const ActorRef& via) {
    const int level = sshDiagnosticLevel();
    if (logLevel() >= level) log(level, text);
    if (toCloud && via) Actor::tell(via, Agent::logMessage(7, text));
}

void sshAlert(const std::string& text, const ActorRef& via) {
    if (logLevel() >= 3) log(3, text);
    if (via) Actor::tell(via, Agent::logMessage(3, text));
}
