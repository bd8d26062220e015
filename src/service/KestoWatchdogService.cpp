#include "service/KestoWatchdogService.h"

#include "agentlib/actor/ActorSystem.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/LogSetup.h"
#include "agentlib/core/TestKeyBuild.h"
#include "agentlib/net/ExchangeGuard.h"
#include "service/ConfigStack.h"
#include "service/ServiceLogHook.h"
#include "service/WDRoot.h"

void logToWatchdogMessage(const std::string& reason, const std::string& line) {
    writeServiceMessage("watchdog-message", reason, line);
}

void initWatchdogLogging() {
    setLogHook(&logToWatchdogMessage);
    auto stack = buildConfigStack();
    stack->set("log-name.global", "KestoWatchdog.log");
    stack->set("watchdog-upgrade-version", "");
    addGlobalStorage(stack);
    initLogging("global");
    warnWhenBuiltWithTestKeys();
}

void startWatchdogSystem() {
    logInformation("Watchdog system starting");
    startActorSystem(WDRoot::props());
}

void stopWatchdogSystem() {
    // The machine ping may be waiting on a silent tenant: it ends now.
    abortAllExchanges();
    shutdownActorSystem();
}

void awaitWatchdogSystem() {
    awaitServiceSystem();
}

KestoWatchdogService::KestoWatchdogService(const ServiceDescriptor& own, const ServiceDescriptor& sibling)
    : KestoService(own, sibling) {
    initWatchdogLogging();
}

void KestoWatchdogService::OnStart() {
    logInformation("Watchdog received OnStart notification");
    KestoService::OnStart();
    logSucceeded("Start");
    startWatchdogSystem();
}

void KestoWatchdogService::OnStop() {
    logInformation("Watchdog received OnStop notification");
    stopWatchingSibling();
    stopWatchdogSystem();
    awaitWatchdogSystem();
    KestoService::OnStop();
    logSucceeded("Stop");
}

void KestoWatchdogService::OnShutdown() {
    logInformation("Watchdog received OnShutdown notification");
    stopWatchingSibling();
    stopWatchdogSystem();
    awaitWatchdogSystem();
    KestoService::OnShutdown();
    logSucceeded("Shutdown");
}
