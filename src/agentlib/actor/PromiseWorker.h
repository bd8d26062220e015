#pragma once
// The actor that completes one promise with the first message it handles and
// then stops. A worker that stops before that (its start function threw, or
// the system stopped it) fails the promise, so nobody waits for ever.

#include <cstdint>
#include <functional>
#include <memory>

#include "agentlib/actor/Actor.h"
#include "agentlib/actor/DeadlineTable.h"
#include "agentlib/actor/Promise.h"

class Promise::PromiseWorker : public Actor {
public:
    PromiseWorker(std::shared_ptr<Promise> promise, std::function<void()> start, int64_t timeoutMs);

    static Props props(std::shared_ptr<Promise> promise, std::function<void()> start, int64_t timeoutMs);

    using Actor::receive;
    void preStart() override;
    void receive(std::shared_ptr<Message const> const& message) override;
    void postStop() override;
    void onAbort() override;

private:
    void failIfPending(const std::string& reason);

    std::shared_ptr<Promise> m_promise;
    std::function<void()> m_start;
    int64_t m_timeoutMs;
    DeadlineTable::Key m_timeout;
};
