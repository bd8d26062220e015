#pragma once
// Pieces shared by the future tests: an actor that answers asks, and a wait
// for a future's outcome from the test thread.

#include <future>

#include "ActorTestSupport.h"
#include "agentlib/actor/Future.h"
#include "agentlib/actor/Promise.h"

// Replies value+1 to the sender; value < 0: no reply; value 0: stops
// without replying. Records the name (without its id) of each asker.
inline Props responder(const std::shared_ptr<Probe>& probe) {
    return scripted([probe](ScriptedActor& a) {
        a.onMessage = [probe](const MessagePtr& m) {
            ActorRef asker = Actor::sender();
            probe->record("asked by " + (asker ? asker->name() : std::string("(none)")));
            int value = testValue(m);
            if (value == 0) {
                ActorRef me = Actor::self();
                Actor::tell(me, Actor::POISON_PILL, me);
            } else if (value > 0) {
                Actor::tell(Actor::sender(), testMessage(value + 1));
            }
        };
    });
}

// The outcome once the future completes; empty after the hang guard.
inline MessagePtr outcomeOf(const FuturePtr& future) {
    auto done = std::make_shared<std::promise<MessagePtr>>();
    auto once = std::make_shared<std::once_flag>();
    auto set = [done, once](MessagePtr m) { std::call_once(*once, [&] { done->set_value(std::move(m)); }); };
    future->onSuccess(set);
    future->onFailure(set);
    std::future<MessagePtr> result = done->get_future();
    if (result.wait_for(kHangGuard) != std::future_status::ready) return nullptr;
    return result.get();
}

inline std::string failureOf(const FuturePtr& future) {
    MessagePtr outcome = outcomeOf(future);
    return outcome && Future::isFailure(outcome) ? Future::failureText(outcome) : "(not failed)";
}

inline int valueOf(const FuturePtr& future) {
    MessagePtr outcome = outcomeOf(future);
    return outcome && !Future::isFailure(outcome) ? testValue(outcome) : -9999;
}
