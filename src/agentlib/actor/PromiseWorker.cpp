#include "agentlib/actor/PromiseWorker.h"

#include <exception>

#include <Poco/Exception.h>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/RunningCount.h"
#include "agentlib/core/ActorAbortException.h"

namespace {

RunningCount& runningStarts() {
    static auto* starts = new RunningCount();
    return *starts;
}

}  // namespace

bool Promise::awaitStartsEnded(int64_t timeoutMs) { return runningStarts().awaitNone(timeoutMs); }

Promise::PromiseWorker::PromiseWorker(std::shared_ptr<Promise> promise, std::function<void()> start,
                                      int64_t timeoutMs)
    : m_promise(std::move(promise)), m_start(std::move(start)), m_timeoutMs(timeoutMs) {}

Props Promise::PromiseWorker::props(std::shared_ptr<Promise> promise, std::function<void()> start,
                                    int64_t timeoutMs) {
    return Props([promise = std::move(promise), start = std::move(start), timeoutMs]() -> Actor* {
        return new PromiseWorker(promise, start, timeoutMs);
    });
}

void Promise::PromiseWorker::preStart() {
    if (m_timeoutMs >= 0) {
        ActorRef me = self();
        m_timeout = DeadlineTable::instance().add(
            me, me, "promise timed out after " + std::to_string(m_timeoutMs) + " ms", m_timeoutMs);
    }
    if (!m_start) return;
    RunningCount::Scope counted(runningStarts());
    m_start();
}

void Promise::PromiseWorker::receive(std::shared_ptr<Message const> const& message) {
    if (m_promise) {
        if (message == Actor::TERMINATED) {
            m_promise->Future::complete(
                std::make_shared<FailureMessage>("future failed - terminated from " + pathOf(sender())));
        } else {
            m_promise->Future::complete(message);
        }
    }
    ActorRef me = self();
    tell(me, Actor::POISON_PILL, me);
}

void Promise::PromiseWorker::onAbort() {
    // Runs inside the cell's handler of the escaped exception.
    std::string reason = "unknown exception";
    try {
        if (std::exception_ptr error = std::current_exception()) std::rethrow_exception(error);
    } catch (const ActorAbortException& error) {
        reason = error.text();
    } catch (const Poco::Exception& error) {
        reason = error.displayText();
    } catch (const std::exception& error) {
        reason = error.what();
    } catch (...) {
    }
    failIfPending("promise worker stopped: " + reason);
}

void Promise::PromiseWorker::postStop() {
    // The reply came (or will never come): the timeout is withdrawn at once
    // rather than left waiting in the timer.
    DeadlineTable::instance().remove(m_timeout);
    failIfPending("promise worker stopped");
    m_promise.reset();
}

void Promise::PromiseWorker::failIfPending(const std::string& reason) {
    if (m_promise && m_promise->state() == Future::PENDING) {
        m_promise->Future::complete(std::make_shared<FailureMessage>(reason));
    }
}
