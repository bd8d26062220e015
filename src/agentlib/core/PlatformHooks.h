#pragma once
// Platform entry points that other subsystems call without knowing the
// platform: start-up handlers, heap checks, the select engine and process
// counter factories, and the hooks that are empty on Linux.

#include <memory>

#include "agentlib/actor/ActorRef.h"

class Dispatcher;
class SelectEngine;
class PerformanceStatsImpl;

// Nothing to install on Linux (there is no C runtime invalid-parameter
// handler); kept so start-up reads the same on every platform.
void installCrtHandlers();

// The C library offers no whole-heap check; reports success. The sanitizer
// builds catch heap corruption where it happens instead.
bool validateHeap();

// The platform's select engine (implemented with the sockets layer).
SelectEngine* createSelectEngine();

// The process performance counters (implemented with health monitoring).
PerformanceStatsImpl* createPerformanceStats();

// Always an empty reference on this platform, whatever the dispatcher.
ActorRef platformHelperActor(const std::shared_ptr<Dispatcher>& dispatcher);

// Run at the end of the actor system's start; empty on Linux.
void platformSystemStartedHook();

// Run at the end of the creation of the process-wide worker set; empty on Linux.
void platformWorkersCreatedHook();
void platformWorkersReadyHook();
