#pragma once
// Platform entry points that the runtime calls without knowing the platform:
// start-up handlers, heap checks, and the hooks that are empty on Linux. The
// select engine's factory belongs to the sockets layer (SelectEngine.h).

#include <memory>

#include "agentlib/actor/ActorRef.h"

class Dispatcher;

// Nothing to install on Linux (there is no C runtime invalid-parameter
// handler); kept so start-up reads the same on every platform.
void installCrtHandlers();

// The C library offers no whole-heap check; reports success. The sanitizer
// builds catch heap corruption where it happens instead.
bool validateHeap();

// Always an empty reference on this platform, whatever the dispatcher.
ActorRef platformHelperActor(const std::shared_ptr<Dispatcher>& dispatcher);

// Run at the end of the actor system's start; empty on Linux.
void platformSystemStartedHook();

// Run at the end of the creation of the process-wide worker set; empty on Linux.
void platformWorkersCreatedHook();
void platformWorkersReadyHook();
