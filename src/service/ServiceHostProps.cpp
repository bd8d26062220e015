#include "service/ServiceHostProps.h"

#include "agentlib/actor/ErrorActor.h"

namespace {

const auto kPlaceholder = [](auto&&...) { return Props::props<ErrorActor>(); };

}  // namespace

namespace ServiceHostProps {

std::function<Props(std::string const&, std::string const&, ActorRef)> releaseManager = kPlaceholder;
std::function<Props()> agentMachinePing = kPlaceholder;
std::function<Props(int32_t firstDelayMs)> skyHook = kPlaceholder;
std::function<Props(std::string const&)> shellRoot = kPlaceholder;

void resetToPlaceholders() {
    releaseManager = kPlaceholder;
    agentMachinePing = kPlaceholder;
    skyHook = kPlaceholder;
    shellRoot = kPlaceholder;
}

}  // namespace ServiceHostProps
