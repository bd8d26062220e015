#include "service/KestoAgentService.h"

#include "agentlib/actor/ActorSystem.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/LogSetup.h"
#include "agentlib/core/TestKeyBuild.h"
#include "agentlib/net/ExchangeGuard.h"
#include "service/ConfigStack.h"
#include "service/Root.h"
#include "service/TenantAnswer.h"
#include "service/ServiceHostProps.h"
#include "service/ServiceLogHook.h"

void logToAgentMessage(const std::string& reason, const std::string& line) {
    writeServiceMessage("agent-message", reason, line);
}

void initAgentLogging() {
    setLogHook(&logToAgentMessage);
    auto stack = buildConfigStack();
    stack->set("log-name.global", "KestoAgent.log");
    stack->set("agent-upgrade-version", "");
    addGlobalStorage(stack);
    initLogging("global");
    warnWhenBuiltWithTestKeys();
}

void startAgentSystem() {
    logInformation("Agent system starting");
    startActorSystem(Root::props());
}

void runShellSystem(const std::string& commands) {
    startActorSystem(ServiceHostProps::shellRoot(commands));
}

void stopAgentSystem() {
    // An actor blocked in an exchange with a silent tenant would hold the
    // shutdown for its whole time-out: those exchanges end now.
    abortAllExchanges();
    shutdownActorSystem();
}

void awaitAgentSystem() {
    awaitServiceSystem();
}

KestoAgentService::KestoAgentService(const ServiceDescriptor& own, const ServiceDescriptor& sibling)
    : KestoService(own, sibling) {
    initAgentLogging();
}

void KestoAgentService::OnStart() {
    logInformation("Agent received OnStart notification");
    logSucceeded("Start");
    KestoService::OnStart();
    recordLinkAnswersInRegistry();
    startAgentSystem();
}

void KestoAgentService::OnStop() {
    logInformation("Agent received OnStop notification");
    stopWatchingSibling();
    stopAgentSystem();
    awaitAgentSystem();
    KestoService::OnStop();
    logSucceeded("Stop");
}

void KestoAgentService::OnPause() {
    logInformation("Agent received OnPause notification");
    KestoService::OnPause();
    logSucceeded("Pause");
}

void KestoAgentService::OnContinue() {
    logInformation("Agent received OnContinue notification");
    logSucceeded("Continue");
    KestoService::OnContinue();
}

void KestoAgentService::OnShutdown() {
    logInformation("Agent received OnShutdown notification");
    stopWatchingSibling();
    stopAgentSystem();
    awaitAgentSystem();
    KestoService::OnShutdown();
    logSucceeded("Shutdown");
}

void KestoAgentService::runConsole() {
    startAgentSystem();
    awaitAgentSystem();
}

