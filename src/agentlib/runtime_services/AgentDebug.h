#pragma once
// The process-wide side of the debug actor: its creation, and the helpers
// that reach it from anywhere.

#include "agentlib/actor/ActorRef.h"
#include "agentlib/runtime_services/DebugActor.h"

// Creates the actor "Debug" as a child of the running actor, on its
// dispatcher, remembers it process-wide and installs a fresh SystemStats.
// The root actor calls it first in its preStart, before any other child.
ActorRef createDebugActor();
ActorRef createDebugActor(DebugActor::Periods periods);

// The Debug actor, or an empty reference when there is none (any more).
ActorRef debugActor();

// Turn the whole actor table in the main log on (table level 0) or off, by
// telling the Debug actor; the running actor, if any, is the sender.
void startPeriodicDebugLog();
void stopPeriodicDebugLog();
