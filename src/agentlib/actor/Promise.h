#pragma once
// The completing side of a future: a Future plus the small detached actor
// (its promise worker) that completes it. Whatever the worker handles first
// (a reply, the asked actor's end, its own timeout, a Promise::complete)
// becomes the outcome; then the worker stops.

#include <cstdint>
#include <functional>
#include <memory>

#include "agentlib/actor/ActorRef.h"
#include "agentlib/actor/Future.h"

class Promise : public Future {
    struct Private {};

public:
    class PromiseWorker;

    // Use makePromise; public only for make_shared.
    explicit Promise(Private) {}

    // A new pending promise and its worker, on the current actor's dispatcher
    // (the "default" one outside actors). The worker runs `start` in its
    // preStart; a timeout of 0 or more fails the promise with "promise timed
    // out after N ms" unless something else completes it first.
    static std::shared_ptr<Promise> makePromise(std::function<void()> start, long long timeoutMs);
    static std::shared_ptr<Promise> makePromise(long long timeoutMs);

    // Tells the worker `message` (the current actor, if any, as sender); the
    // worker completes the future with it unless it is already complete.
    void complete(std::shared_ptr<Message const> message);

    // The worker while it lives. It stops only once the future is complete,
    // so holding it weakly loses nothing and lets its cell go.
    ActorRef worker() const { return m_worker.lock(); }

    // Waits, at most `timeoutMs`, until no worker is running its `start`
    // (blocking work such as Future::apply's): a process ending must not
    // destroy its static objects under such work. False if some still runs.
    static bool awaitStartsEnded(int64_t timeoutMs);

private:
    WeakActorRef m_worker;
};

using PromisePtr = std::shared_ptr<Promise>;
