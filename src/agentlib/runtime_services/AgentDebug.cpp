#include "agentlib/runtime_services/AgentDebug.h"

#include <mutex>

#include "agentlib/actor/Actor.h"
#include "agentlib/actor/SystemStats.h"

namespace {

std::mutex g_debugLock;
// Weak: the process-wide reference must not keep the actor's cell alive
// after the actor system stopped.
WeakActorRef g_debugActor;

}  // namespace

ActorRef createDebugActor() {
    return createDebugActor(DebugActor::Periods{});
}

ActorRef createDebugActor(DebugActor::Periods periods) {
    SystemStats::setCurrent(std::make_shared<SystemStats>());
    ActorRef debug = Actor::actorOf(DebugActor::props(periods), "Debug");
    std::lock_guard<std::mutex> guard(g_debugLock);
    g_debugActor = debug;
    return debug;
}

ActorRef debugActor() {
    std::lock_guard<std::mutex> guard(g_debugLock);
    return g_debugActor.lock();
}

void startPeriodicDebugLog() {
    Actor::tell(debugActor(), DebugActor::debugMessage(DebugProtobuf_Op_PERIODIC_LOG_START));
}

void stopPeriodicDebugLog() {
    Actor::tell(debugActor(), DebugActor::debugMessage(DebugProtobuf_Op_PERIODIC_LOG_STOP));
}
