#include "agentlib/actor/ActorSystem.h"

#include <mutex>

#include "agentlib/actor/Actor.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/MessageTally.h"
#include "agentlib/actor/SystemTimer.h"
#include "agentlib/core/Config.h"
#include "agentlib/actor/PlatformHooks.h"

std::atomic<bool> shuttingDown{false};

namespace {

std::mutex g_lock;
ActorRef g_rootCell;
DispatcherPtr g_defaultDispatcher;
// Kept until the next start replaces it: delayed sends may still reach for
// it while the process winds down.
SystemTimer* g_systemTimer = nullptr;
std::shared_ptr<TimerClock> g_timerClock;

}  // namespace

void addGlobalStorage(std::shared_ptr<Storage> storage) {
    Config::global().addStorage(std::move(storage));
}

void startActorSystem(const Props& rootProps, std::shared_ptr<Storage> storage) {
    addGlobalStorage(std::move(storage));
    startActorSystem(rootProps);
}

void startActorSystem(const Props& rootProps) {
    int32_t cap = -1;
    try {
        cap = config().getInt("default-dispatch-threads");
    } catch (...) {
        cap = -1;
    }
    DispatcherPtr dispatcher = makeDispatcher(cap, "default");
    SystemTimer* previousTimer;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_defaultDispatcher = dispatcher;
        previousTimer = g_systemTimer;
        g_systemTimer = new SystemTimer(g_timerClock);
        ActorCell::setTimer(g_systemTimer);
    }
    delete previousTimer;
    MessageTally::resetTotal();

    ActorRef root = ActorCell::create(rootProps, "Root", dispatcher);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_rootCell = root;
    }
    root->startAsRoot();
    platformSystemStartedHook();
}

void shutdownActorSystem() {
    shuttingDown.store(true);
    ActorRef root = rootActor();
    if (root) root->tell(ActorCell::currentRef(), Actor::POISON_PILL);
}

void awaitActorSystem() {
    ActorRef root = rootActor();
    ActorCell::awaitTermination(root);
    SystemTimer* timer;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_rootCell == root) g_rootCell.reset();
        timer = g_systemTimer;
    }
    root.reset();
    if (timer) timer->cancel();
    DispatcherPtr dispatcher;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        dispatcher = std::move(g_defaultDispatcher);
    }
}

ActorRef rootActor() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_rootCell;
}

DispatcherPtr defaultDispatcher() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_defaultDispatcher;
}

void setActorSystemTimerClock(std::shared_ptr<TimerClock> clock) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_timerClock = std::move(clock);
}
