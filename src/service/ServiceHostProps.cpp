#include "service/ServiceHostProps.h"

#include "agentlib/actor/ErrorActor.h"

namespace {

// Each of these hooks has its real actor kind in this system: a placeholder
// reached says which hook the process left unregistered.
auto placeholder(const char* hook) {
    return [hook](auto&&...) { return placeholderProps(std::string("ServiceHostProps::") + hook); };
}

}  // namespace

namespace ServiceHostProps {

std::function<Props(std::string const&, std::string const&, ActorRef)> releaseManager = placeholder("releaseManager");
std::function<Props()> agentMachinePing = placeholder("agentMachinePing");
std::function<Props(int32_t firstDelayMs)> skyHook = placeholder("skyHook");
std::function<Props(std::string const&)> shellRoot = placeholder("shellRoot");

void resetToPlaceholders() {
    releaseManager = placeholder("releaseManager");
    agentMachinePing = placeholder("agentMachinePing");
    skyHook = placeholder("skyHook");
    shellRoot = placeholder("shellRoot");
}

}  // namespace ServiceHostProps
