#include "agentlib/terminal/SshDiagnostics.h"

#include "agentlib/actor/Actor.h"
#include "agentlib/cloud/Agent.h"
#include "agentlib/core/DiagnosticLevel.h"

int sshDiagnosticLevel() { return diagnosticLevel("SshService.global-debug"); }

void sshDiagnostic(const std::string& text, bool toCloud, const ActorRef& via) {
    logDiagnostic("SshService.global-debug", [&] { return text; });
    if (toCloud && via) Actor::tell(via, Agent::logMessage(7, text));
}

void sshAlert(const std::string& text, const ActorRef& via) {
    if (logLevel() >= 3) log(3, text);
    if (via) Actor::tell(via, Agent::logMessage(3, text));
}
