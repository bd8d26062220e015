#pragma once
// Start, shutdown and await of the process's one actor system: the root
// actor, the "default" dispatcher and the timer thread. Called from threads
// that run no actor (the service host, the diagnostic shell, tests).

#include <atomic>
#include <memory>

#include "agentlib/actor/ActorRef.h"
#include "agentlib/actor/Dispatcher.h"
#include "agentlib/actor/Props.h"

class Storage;
class TimerClock;

// Set by shutdown and never cleared; other subsystems read it to quiet their
// error logs while the system stops. The runtime itself ignores it.
extern std::atomic<bool> shuttingDown;

// Adds a layer to the process-wide configuration.
void addGlobalStorage(std::shared_ptr<Storage> storage);

// Returns once the root is scheduled; its preStart runs on "default".
void startActorSystem(const Props& rootProps);
void startActorSystem(const Props& rootProps, std::shared_ptr<Storage> storage);
// Tells the root POISON_PILL; returns at once.
void shutdownActorSystem();
// Waits until the root is dead, then drops pending delayed sends and the
// runtime's references to the root and the "default" dispatcher.
void awaitActorSystem();

ActorRef rootActor();
DispatcherPtr defaultDispatcher();

// The clock of the timer made by the next start (tests advance it by hand);
// null: the steady clock.
void setActorSystemTimerClock(std::shared_ptr<TimerClock> clock);
