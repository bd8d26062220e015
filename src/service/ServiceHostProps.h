#pragma once
// Factory hooks of the actors the service host starts but other subsystems
// build (the release manager, the watchdog's machine diagnostics and
// recovery script, the diagnostic shell). Like the ActorProps hooks they start
// as placeholders that log an error naming the hook when one is created, and
// are assigned by their subsystem's registration, which each process role
// calls at start for the hooks it uses.

#include "agentlib/actor/ActorRef.h"
#include "agentlib/actor/Props.h"

#include <functional>
#include <string>

namespace ServiceHostProps {

// "ReleaseManager": target file name, link file name, the health monitor.
extern std::function<Props(std::string const&, std::string const&, ActorRef)> releaseManager;
// "AgentMachinePing" of the watchdog process.
extern std::function<Props()> agentMachinePing;
// "SkyHook" of the watchdog process: the delay before its first poll (ms).
extern std::function<Props(int32_t firstDelayMs)> skyHook;
// The diagnostic shell's root: "" the interactive shell, else ';'-separated
// commands after which the shell ends.
extern std::function<Props(std::string const&)> shellRoot;

void resetToPlaceholders();

}  // namespace ServiceHostProps
