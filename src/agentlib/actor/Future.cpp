#include "agentlib/actor/Future.h"

#include <chrono>

#include "agentlib/actor/Actor.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/Promise.h"
#include "agentlib/core/ExceptionText.h"

namespace {

constexpr const char* kUnknownException = "unknown exception";

// Runs a continuation's function and completes `promise` with what it gives;
// a function that throws or gives nothing fails the promise instead of
// leaving it pending for ever.
template <class Produce>
void completeWith(const PromisePtr& promise, Produce produce) {
    std::shared_ptr<Message const> outcome;
    try {
        outcome = produce();
        if (!outcome) outcome = std::make_shared<FailureMessage>("continuation returned no message");
    } catch (...) {
        outcome = std::make_shared<FailureMessage>(exceptionText(std::current_exception(), kUnknownException));
    }
    promise->complete(std::move(outcome));
}

}  // namespace

bool Future::isFailure(const std::shared_ptr<Message const>& message) {
    if (!message) return true;
    const AgentMsg& v1 = message->v1();
    return v1.has_internal() && v1.internal().has_failure();
}

std::string Future::failureText(const std::shared_ptr<Message const>& message) {
    if (!message) return "no result";
    const AgentMsg& v1 = message->v1();
    return v1.has_internal() && v1.internal().has_failure() ? v1.internal().failure() : std::string();
}

Future::State Future::state() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state;
}

size_t Future::continuationCount() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_onSuccess.size() + m_onFailure.size();
}

std::shared_ptr<Message const> Future::peek() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_result;
}

void Future::onSuccess(Continuation function) { onOutcome(SUCCEEDED, m_onSuccess, std::move(function)); }

void Future::onFailure(Continuation function) { onOutcome(FAILED, m_onFailure, std::move(function)); }

void Future::onOutcome(State wanted, std::vector<Continuation>& pending, Continuation function) {
    std::shared_ptr<Message const> result;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_state == PENDING) {
            pending.push_back(std::move(function));
            return;
        }
        if (m_state != wanted) return;
        result = m_result;
    }
    function(std::move(result));
}

void Future::onBoth(const Continuation& function) {
    onSuccess(function);
    onFailure(function);
}

void Future::complete(std::shared_ptr<Message const> message) {
    if (!message) message = std::make_shared<FailureMessage>("no result");
    std::vector<Continuation> taken;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_state != PENDING) return;
        m_result = message;
        if (isFailure(message)) {
            m_state = FAILED;
            taken.swap(m_onFailure);
        } else {
            m_state = SUCCEEDED;
            taken.swap(m_onSuccess);
        }
        m_onSuccess.clear();
        m_onFailure.clear();
        // Under the lock: a waiter that wakes may drop the last reference to
        // this future as soon as the lock is free.
        if (m_resultWaiters > 0) m_completed.notify_all();
    }
    for (Continuation& function : taken) function(message);
}

// ---------------------------------------------------------------- combinators

std::shared_ptr<Future> Future::map(MapFunction function) {
    PromisePtr promise = Promise::makePromise(-1);
    onBoth([promise, function = std::move(function)](std::shared_ptr<Message const> message) {
        if (isFailure(message)) {
            promise->complete(std::move(message));
        } else {
            completeWith(promise, [&] { return function(message); });
        }
    });
    return promise;
}

std::shared_ptr<Future> Future::mapVoid(VoidFunction function) {
    PromisePtr promise = Promise::makePromise(-1);
    onBoth([promise, function = std::move(function)](std::shared_ptr<Message const> message) {
        if (isFailure(message)) {
            promise->complete(std::move(message));
        } else {
            completeWith(promise, [&] {
                function(message);
                return Actor::VoidIgnore;
            });
        }
    });
    return promise;
}

std::shared_ptr<Future> Future::recover(RecoverFunction function) {
    PromisePtr promise = Promise::makePromise(-1);
    onBoth([promise, function = std::move(function)](std::shared_ptr<Message const> message) {
        if (isFailure(message)) {
            completeWith(promise, [&] { return function(failureText(message)); });
        } else {
            promise->complete(std::move(message));
        }
    });
    return promise;
}

std::shared_ptr<Future> Future::recoverVoid(RecoverVoidFunction function) {
    PromisePtr promise = Promise::makePromise(-1);
    onBoth([promise, function = std::move(function)](std::shared_ptr<Message const> message) {
        if (isFailure(message)) {
            completeWith(promise, [&] {
                function(failureText(message));
                return Actor::VoidIgnore;
            });
        } else {
            promise->complete(std::move(message));
        }
    });
    return promise;
}

std::shared_ptr<Future> Future::flatMap(FlatMapFunction function) {
    PromisePtr promise = Promise::makePromise(-1);
    onBoth([promise, function = std::move(function)](std::shared_ptr<Message const> message) {
        if (isFailure(message)) {
            promise->complete(std::move(message));
            return;
        }
        std::shared_ptr<Future> next;
        try {
            next = function(message);
        } catch (...) {
            std::string text = exceptionText(std::current_exception(), kUnknownException);
            promise->complete(std::make_shared<FailureMessage>(std::move(text)));
            return;
        }
        if (!next) {
            promise->complete(std::make_shared<FailureMessage>("continuation returned no future"));
            return;
        }
        next->pipeTo(promise->worker());
    });
    return promise;
}

void Future::pipeTo(const ActorRef& target) {
    onBoth([target](std::shared_ptr<Message const> message) {
        Actor::tell(target, std::move(message), ActorCell::currentRef());
    });
}

void Future::pipeTo(const ActorRef& target, const ActorRef& sender) {
    onBoth([target, sender](std::shared_ptr<Message const> message) {
        Actor::tell(target, std::move(message), sender);
    });
}

std::shared_ptr<Future> Future::applyFunction(std::function<std::shared_ptr<Message const>()> function) {
    return Promise::makePromise(
        [function = std::move(function)] {
            // A throw ends the worker, which fails the promise with its text.
            std::shared_ptr<Message const> message = function();
            if (!message) message = std::make_shared<FailureMessage>("function returned no message");
            ActorRef self = Actor::self();
            Actor::tell(self, std::move(message), self);
        },
        -1);
}

std::shared_ptr<Future> Future::failure(const std::string& text) {
    auto future = std::make_shared<Future>();
    future->complete(std::make_shared<FailureMessage>(text));
    return future;
}

std::shared_ptr<Future> Future::success(std::shared_ptr<Message const> message) {
    auto future = std::make_shared<Future>();
    future->complete(message ? std::move(message) : Actor::VoidIgnore);
    return future;
}

// ---------------------------------------------------------------- result

std::shared_ptr<Message const> Future::result(long timeoutMs) {
    // Inside an actor the pool may start another thread while this one waits;
    // the outcome itself never needs one of the pool's threads to arrive here.
    ActorCell* cell = state() == PENDING ? ActorCell::current() : nullptr;
    if (cell) cell->dispatcher()->enterBlocking();
    std::shared_ptr<Message const> outcome;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        ++m_resultWaiters;
        auto ready = [this] { return m_state != PENDING; };
        if (timeoutMs < 0) {
            m_completed.wait(lock, ready);
        } else {
            m_completed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
        }
        --m_resultWaiters;
        outcome = m_result;
    }
    if (cell) cell->dispatcher()->leaveBlocking();
    if (!outcome) throw FutureException("Future timed out after " + std::to_string(timeoutMs) + " ms");
    if (isFailure(outcome)) throw FutureException(failureText(outcome));
    return outcome;
}
