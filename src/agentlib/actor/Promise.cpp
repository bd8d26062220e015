#include "agentlib/actor/Promise.h"

#include <stdexcept>

#include "agentlib/actor/Actor.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/ActorSystem.h"
#include "agentlib/actor/PromiseWorker.h"

std::shared_ptr<Promise> Promise::makePromise(std::function<void()> start, long long timeoutMs) {
    auto promise = std::make_shared<Promise>(Private{});
    ActorCell* current = ActorCell::current();
    DispatcherPtr dispatcher = current ? current->dispatcher() : defaultDispatcher();
    if (!dispatcher) throw std::logic_error("makePromise needs a running actor system");
    // Created, remembered, then started: the start function may already use
    // the promise's worker.
    ActorRef worker = ActorCell::create(PromiseWorker::props(promise, std::move(start), timeoutMs),
                                        nameOf(current) + "-Promise", std::move(dispatcher));
    promise->m_worker = worker;
    worker->start();
    return promise;
}

std::shared_ptr<Promise> Promise::makePromise(long long timeoutMs) {
    return makePromise(std::function<void()>(), timeoutMs);
}

void Promise::complete(std::shared_ptr<Message const> message) {
    if (!message) message = std::make_shared<FailureMessage>("no result");
    // A worker that is gone has completed the future already.
    if (ActorRef worker = m_worker.lock()) worker->tell(ActorCell::currentRef(), std::move(message));
}
