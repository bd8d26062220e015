#pragma once
// The process-wide select front: owns the engine and the "Selecter" actor
// that drives it. Installed by the actor that starts an actor system's
// services (inside its handler), which becomes the select actor's parent and
// watcher.

#include <atomic>

#include "agentlib/actor/ActorRef.h"
#include "agentlib/net/PollEngine.h"
#include "agentlib/net/SelecterBase.h"

class Selecter : public SelecterBase {
public:
    // Inside an actor's handler: the platform engine, or `engine` (owned).
    Selecter();
    explicit Selecter(PollEngine* engine);
    void wakeup() override;
    // Stops the select actor, waits until it is dead, then deletes the engine.
    ~Selecter() override;
    Selecter(const Selecter&) = delete;
    Selecter& operator=(const Selecter&) = delete;

    // Installs a new front in g_selecter, deleting a previous one.
    static void installGlobal();
    // Clears g_selecter, then deletes the front it held.
    static void resetGlobal();

    const ActorRef& selectActor() const { return m_selectActor; }

private:
    static void releaseAtExit();

    ActorRef m_selectActor;
    PollEngine* m_engine;
};

// The installed front, or null.
extern std::atomic<Selecter*> g_selecter;
