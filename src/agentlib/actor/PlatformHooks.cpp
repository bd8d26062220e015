#include "agentlib/actor/PlatformHooks.h"

void installCrtHandlers() {}

bool validateHeap() {
    return true;
}

ActorRef platformHelperActor(const std::shared_ptr<Dispatcher>& /*dispatcher*/) {
    return {};
}

void platformSystemStartedHook() {}

void platformWorkersCreatedHook() {}

void platformWorkersReadyHook() {}
