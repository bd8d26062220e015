#pragma once
// The outcome of an ask or of a piece of work, completed once: the first
// completion wins and later ones are ignored. A failed outcome is a message
// whose v1 internal `failure` is set (a FailureMessage); anything else is a
// success. Continuations run on the thread that completes the future (a
// promise worker), or at once when the outcome is already there, so they may
// only tell messages or complete promises.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agentlib/actor/ActorRef.h"
#include "agentlib/actor/FutureException.h"
#include "agentlib/actor/Message.h"

class Future : public std::enable_shared_from_this<Future> {
public:
    using Continuation = std::function<void(std::shared_ptr<Message const>)>;
    using MapFunction = std::function<std::shared_ptr<Message const>(std::shared_ptr<Message const>)>;
    using VoidFunction = std::function<void(std::shared_ptr<Message const>)>;
    using RecoverFunction = std::function<std::shared_ptr<Message const>(std::string const&)>;
    using RecoverVoidFunction = std::function<void(std::string const&)>;
    using FlatMapFunction = std::function<std::shared_ptr<Future>(std::shared_ptr<Message const>)>;

    enum State : int { PENDING = 0, SUCCEEDED = 1, FAILED = 2 };

    Future() = default;
    Future(const Future&) = delete;
    Future& operator=(const Future&) = delete;
    virtual ~Future() = default;

    // Whether a result is a failure, and its text ("" for a success).
    static bool isFailure(const std::shared_ptr<Message const>& message);
    static std::string failureText(const std::shared_ptr<Message const>& message);

    // Registers for one outcome; runs at once, on this thread, when the
    // future already has that outcome; never when it has the other.
    void onSuccess(Continuation function);
    void onFailure(Continuation function);

    // Completes the future; the promise worker's business. An empty message
    // counts as a failure.
    void complete(std::shared_ptr<Message const> message);

    // New futures from this one's outcome. A function that throws, or that
    // returns no message (or no future), fails the new future with its text.
    std::shared_ptr<Future> map(MapFunction function);
    std::shared_ptr<Future> mapVoid(VoidFunction function);
    std::shared_ptr<Future> recover(RecoverFunction function);
    std::shared_ptr<Future> recoverVoid(RecoverVoidFunction function);
    std::shared_ptr<Future> flatMap(FlatMapFunction function);

    // Tells `target` the outcome, success or failure alike, with the actor of
    // the completing thread as sender, or with `sender`.
    void pipeTo(const ActorRef& target);
    void pipeTo(const ActorRef& target, const ActorRef& sender);

    // A future completed with what `function` returns; the function runs once,
    // on a new promise worker. When it throws, the future fails with the
    // exception's text.
    template <class F>
    static std::shared_ptr<Future> apply(F function) {
        return applyFunction(std::function<std::shared_ptr<Message const>()>(std::move(function)));
    }

    // Futures that are already complete; no worker.
    static std::shared_ptr<Future> failure(const std::string& text);
    static std::shared_ptr<Future> success(std::shared_ptr<Message const> message);

    // Waits for the outcome on this thread, with no helper actor and no
    // continuation, so the wait needs no other thread of the caller's pool and
    // leaves nothing behind when it times out. Inside an actor the thread is
    // marked blocked so its dispatcher keeps other actors running; below 0: no
    // timeout. Returns
    // the success message; throws FutureException for a failure, a timeout
    // ("Future timed out after N ms") or a wait that ended without an outcome
    // ("no result"). Never returns an empty pointer.
    std::shared_ptr<Message const> result(long timeoutMs);

    State state() const;
    // Continuations still waiting for the outcome (0 once complete).
    size_t continuationCount() const;
    // The outcome so far (empty while pending).
    std::shared_ptr<Message const> peek() const;

private:
    static std::shared_ptr<Future> applyFunction(std::function<std::shared_ptr<Message const>()> function);
    void onBoth(const Continuation& function);
    // Queues `function` on `pending` while pending; runs it at once when the
    // outcome is `wanted`.
    void onOutcome(State wanted, std::vector<Continuation>& pending, Continuation function);

    mutable std::mutex m_lock;
    State m_state = PENDING;
    std::shared_ptr<Message const> m_result;
    std::vector<Continuation> m_onSuccess;
    std::vector<Continuation> m_onFailure;
    // Signalled on completion for the threads blocked in result().
    std::condition_variable m_completed;
    int m_resultWaiters = 0;
};

using FuturePtr = std::shared_ptr<Future>;
