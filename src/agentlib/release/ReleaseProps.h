#pragma once
// The self-upgrade's actor kinds: "Upgrader" (the upgradeActor hook) and the
// release manager, whose factory the service host's hook gets from
// releaseManagerProps. The release manager downloads through `httpManager`
// (the proxy subsystem's in-process HTTP manager) and trusts the release
// keys of `localSetting` (the root-owned local settings).

#include <functional>
#include <string>

#include "agentlib/actor/ActorRef.h"
#include "agentlib/actor/Props.h"

void registerReleaseProps(std::function<Props()> httpManager,
                          std::function<std::string(const std::string&)> localSetting);

Props releaseManagerProps(std::string const& target, std::string const& agentExecutable, ActorRef healthActor);
