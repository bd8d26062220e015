// ask: a request whose reply completes a future.

#include "agentlib/actor/Actor.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/Promise.h"
#include "agentlib/core/Log.h"
#include "agentlib/schemas/DebugString.h"

std::shared_ptr<Future> ActorCell::ask(std::shared_ptr<ActorCell> target, std::shared_ptr<Message const> message,
                                       unsigned int timeoutMs) {
    if (!target) {
        if (logLevel() >= 7 && message) {
            log(7, "Actor " + nameOf(current()) + " sent message to null ActorRef (message: " +
                       std::to_string(message->id) + " " + shortDebugString(message->protocol, -1) + ")");
        }
        return Future::failure("null actor");
    }
    // Runs in the worker's preStart: watching first means the target's end
    // reaches the worker even when it comes before any reply.
    auto start = [target, message = std::move(message)] {
        Actor::watch(target);
        ActorRef worker = Actor::self();
        Actor::tell(target, message, worker);
    };
    return Promise::makePromise(std::move(start), static_cast<long long>(timeoutMs));
}

std::shared_ptr<Future> Actor::ask(const ActorRef& target, MessagePtr message, unsigned int timeoutMs) {
    return ActorCell::ask(target, std::move(message), timeoutMs);
}
