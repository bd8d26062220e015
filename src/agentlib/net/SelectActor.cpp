#include "agentlib/net/SelectActor.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "agent/v1/internal.pb.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/core/Assert.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"

namespace {

// A cycle never waits longer than this, so a deadline is late by at most one wait.
constexpr int64_t kMaxWaitUs = 10'000'000;
constexpr int64_t kMaxTimeoutMs = 1'000'000'000'000;  // about 31 years
constexpr int kAllDirections = PollEngine::READ | PollEngine::WRITE | PollEngine::EXCEPTION;
// An answer that only lets the request go: its requester has ended.
constexpr int kNoReply = -1;
// A sweep for ended requesters looks at every requester: after every cycle
// while they are few, and with many at most once per microsecond per
// requester, which keeps it near 1 % of the select actor's time.
constexpr size_t kSweepEveryCycleUpTo = 128;
constexpr int64_t kSweepSpacingUsPerRequester = 1;

// Monotonic: a change of the wall clock must not fire or stall deadlines.
int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int requestOps(const MessagePtr& request) {
    return request->v1().internal().selecter().ops() & kAllDirections;
}

int unionOf(const std::map<ActorRef, SelectRequest>& requests) {
    int bits = 0;
    for (const auto& [requester, request] : requests) bits |= requestOps(request.request);
    return bits;
}

bool hasEnded(const ActorRef& requester) {
    return requester && requester->state() == ActorCell::DEAD;
}

int unknownFdMode() {
    return getConfigIntOr("Selecter.check-for-unknown-fds", SelectActor::NO_CHECK_FDS);
}

}  // namespace

Props SelectActor::props(PollEngine* engine) {
    return Props([engine]() -> Actor* { return new SelectActor(engine); });
}

SelectActor::SelectActor(PollEngine* engine) : m_engine(engine), m_unknownFdMode(unknownFdMode()) {}

SelectActor::~SelectActor() = default;

void SelectActor::receive(const SelecterMessage& message) {
    ActorRef requester = sender();
    int fd = message.fd();
    int ops = message.has_ops() ? message.ops() : 0;
    if (ops == SelecterMessage::CANCEL) {
        cancel(requester, fd);
    } else if ((ops & kAllDirections) == 0) {
        if (logLevel() >= 6) {
            log(6, nameOf(requester) + " requested ops " + std::to_string(ops) + " for fd " + std::to_string(fd) +
                       "; replying immediately");
        }
        replyAtOnce(requester);
    } else {
        registerRequest(requester, message);
    }
}

void SelectActor::cancel(const ActorRef& requester, int fd) {
    if (logLevel() >= 7) log(7, "cancelling fd " + std::to_string(fd) + " for " + nameOf(requester));
    auto entry = m_requests.find(fd);
    // Holds the withdrawn request's socket open until the engine let go of it.
    MessagePtr withdrawn;
    if (entry != m_requests.end()) {
        auto request = entry->second.find(requester);
        if (request != entry->second.end()) {
            withdrawn = request->second.request;
            eraseRequest(entry->second, fd, request);
        }
        updateEngineAfterRemoval(fd);
    }
    forgetRequesterFd(requester, fd);
    // The request itself comes back: only now may the requester close the socket.
    tell(requester, currentMessage());
    m_engine->flush();
}

void SelectActor::replyAtOnce(const ActorRef& requester) {
    // A plain copy: the reply must not keep the socket alive.
    std::shared_ptr<Message> reply = copyMessage(*currentMessage());
    // Only id, context and payload: no second acknowledgement, no references.
    reply->ackTo.reset();
    reply->actors.clear();
    reply->protocol.mutable_v1()->mutable_internal()->mutable_selecter()->set_ops(kAllDirections);
    tell(requester, std::move(reply));
}

void SelectActor::registerRequest(const ActorRef& requester, const SelecterMessage& message) {
    int fd = message.fd();
    if (logLevel() >= 7) log(7, "registering fd " + std::to_string(fd) + " for " + nameOf(requester));
    // Clamped so that no time-out, however large, overflows the clock.
    // 0 means no deadline, so a deadline in the far past still counts as 1.
    int64_t deadline =
        message.has_timeout()
            ? std::max<int64_t>(1, nowUs() + std::clamp<int64_t>(message.timeout(), -kMaxTimeoutMs, kMaxTimeoutMs) * 1000)
            : 0;
    m_requesterFds[requester].insert(fd);
    auto existing = m_requests.find(fd);
    if (existing != m_requests.end()) {
        storeRequest(existing->second, fd, requester, SelectRequest{deadline, currentMessage()});
        m_engine->modify(fd, unionOf(existing->second));
    } else {
        storeRequest(m_requests[fd], fd, requester, SelectRequest{deadline, currentMessage()});
        m_engine->add(fd, message.ops() & kAllDirections);
    }
    // Named only for the unknown-fd log line: a text per request otherwise.
    if (m_unknownFdMode != NO_CHECK_FDS) m_fdOwners[fd] = nameOf(requester);
    if (!m_cycleScheduled) {
        m_cycleScheduled = true;
        tell(self(), DoSelect());
    }
    m_engine->flush();
}

void SelectActor::receiveSingleton(std::shared_ptr<Message const> const& message) {
    if (message != DoSelect()) actorAssert("msg == DoSelect", __FILE_NAME__, __LINE__);
    m_cycleScheduled = false;
    if (m_requests.empty()) return;
    runCycle();
    if (!m_requests.empty()) {
        m_cycleScheduled = true;
        // Behind every request that came in during the wait.
        tell(self(), DoSelect());
    }
}

void SelectActor::runCycle() {
    int64_t now = nowUs();
    int64_t horizon = now + kMaxWaitUs;
    // Expired deadlines count too, which makes the wait 0.
    if (!m_deadlines.empty() && m_deadlines.begin()->first < horizon) horizon = m_deadlines.begin()->first;
    int64_t timeout = std::max<int64_t>(horizon - nowUs(), 0);
    if (logLevel() >= 7) {
        std::string line = "select in: ";
        for (const auto& entry : m_requests) line += std::to_string(entry.first) + " ";
        log(7, line + "timeout " + std::to_string(timeout));
    }
    std::map<int, int> ready = m_engine->wait(timeout);

    m_unknownFdMode = unknownFdMode();
    if (m_unknownFdMode != NO_CHECK_FDS) {
        for (const auto& [fd, bits] : ready) {
            if (m_requests.count(fd)) continue;
            int level = m_unknownFdMode == CHECK_FDS_AND_LOG ? 6 : 7;
            if (logLevel() >= level) log(level, "wakeup for unknown fd: " + std::to_string(fd) + " " + m_fdOwners[fd]);
            m_engine->remove(fd);
        }
    }

    now = nowUs();
    sweepEndedRequesters(now);
    std::string trace = "select out: ";
    // Only fds that are ready or hold an expired deadline can change; the
    // others would keep every request and their engine interest.
    std::set<int> touched;
    for (const auto& [fd, bits] : ready) touched.insert(fd);
    for (auto it = m_deadlines.begin(); it != m_deadlines.end() && it->first < now; ++it) touched.insert(it->second);
    std::vector<Answer> answers;
    for (int fd : touched) {
        auto entry = m_requests.find(fd);
        if (entry == m_requests.end()) continue;
        auto readyBits = ready.find(fd);
        int readyOps = readyBits == ready.end() ? 0 : readyBits->second;
        if (!settleFd(fd, entry->second, readyOps, now, trace, answers)) {
            m_engine->remove(fd);
            m_requests.erase(entry);
        }
    }
    // Only now, with the engine done with every answered descriptor: an
    // owner may close its socket as soon as its reply arrives, and the number
    // may come back at once for another socket whose registration a late
    // remove would drop. The answered requests, which hold the sockets, go
    // after the replies.
    for (const Answer& answer : answers) {
        if (answer.ops != kNoReply) reply(answer.requester, answer.fd, answer.ops);
    }
    if (logLevel() >= 7) log(7, trace);
}

bool SelectActor::settleFd(int fd, std::map<ActorRef, SelectRequest>& requests, int readyOps, int64_t now,
                           std::string& trace, std::vector<Answer>& answers) {
    bool tracing = logLevel() >= 7;
    int all = 0;
    int remain = 0;
    for (auto it = requests.begin(); it != requests.end();) {
        int ops = requestOps(it->second.request);
        int matched = ops & readyOps;
        all |= ops;
        int answer = -1;
        if (hasEnded(it->first)) {
            // Ended during the wait: dropped without a reply, as its
            // terminated notice would have dropped it; the socket is let go
            // with the answers, after the engine.
            answers.push_back(Answer{it->first, fd, kNoReply, it->second.request});
            forgetRequesterFd(it->first, fd);
            it = eraseRequest(requests, fd, it);
            continue;
        }
        if (matched != 0) {
            answer = matched;
            if (tracing) trace += std::to_string(fd) + " ";
        } else if (it->second.deadline != 0 && it->second.deadline < now) {
            answer = 0;
            if (tracing) trace += std::to_string(fd) + "t ";
        } else {
            remain |= ops;
        }
        if (answer >= 0) {
            ActorRef requester = it->first;
            answers.push_back(Answer{requester, fd, answer, it->second.request});
            forgetRequesterFd(requester, fd);
            it = eraseRequest(requests, fd, it);
        } else {
            ++it;
        }
    }
    if (requests.empty()) return false;
    if (remain != all) {
        if (remain == 0) actorAssert("remainMask != 0", __FILE_NAME__, __LINE__);
        m_engine->modify(fd, remain);
    }
    return true;
}

void SelectActor::storeRequest(std::map<ActorRef, SelectRequest>& requests, int fd, const ActorRef& requester,
                               SelectRequest request) {
    auto existing = requests.find(requester);
    if (existing != requests.end()) eraseRequest(requests, fd, existing);
    if (request.deadline != 0) m_deadlines.emplace(request.deadline, fd);
    requests.emplace(requester, std::move(request));
}

std::map<ActorRef, SelectRequest>::iterator SelectActor::eraseRequest(
    std::map<ActorRef, SelectRequest>& requests, int fd, std::map<ActorRef, SelectRequest>::iterator request) {
    if (request->second.deadline != 0) {
        auto indexed = m_deadlines.find({request->second.deadline, fd});
        if (indexed != m_deadlines.end()) m_deadlines.erase(indexed);
    }
    return requests.erase(request);
}

void SelectActor::reply(const ActorRef& requester, int fd, int ops) {
    std::shared_ptr<Message> reply = newMessage(Message::kInternalId);
    SelecterMessage* selecter = reply->protocol.mutable_v1()->mutable_internal()->mutable_selecter();
    selecter->set_fd(fd);
    selecter->set_ops(ops);
    tell(requester, std::move(reply));
}

void SelectActor::forgetRequesterFd(const ActorRef& requester, int fd) {
    auto found = m_requesterFds.find(requester);
    if (found == m_requesterFds.end()) return;
    found->second.erase(fd);
    if (found->second.empty()) m_requesterFds.erase(found);
}

void SelectActor::updateEngineAfterRemoval(int fd) {
    auto entry = m_requests.find(fd);
    if (entry == m_requests.end()) return;
    if (entry->second.empty()) {
        m_engine->remove(fd);
        m_requests.erase(entry);
    } else {
        m_engine->modify(fd, unionOf(entry->second));
    }
}

void SelectActor::terminated() {
    // The select actor watches nobody; should a notice come all the same,
    // the ended actor's requests go as after a sweep.
    dropRequester(sender());
}

void SelectActor::sweepEndedRequesters(int64_t now) {
    const size_t requesters = m_requesterFds.size();
    if (requesters > kSweepEveryCycleUpTo &&
        now - m_lastSweep < static_cast<int64_t>(requesters) * kSweepSpacingUsPerRequester) {
        return;
    }
    m_lastSweep = now;
    std::vector<ActorRef> ended;
    for (const auto& [requester, fds] : m_requesterFds) {
        if (hasEnded(requester)) ended.push_back(requester);
    }
    for (const ActorRef& requester : ended) dropRequester(requester);
}

void SelectActor::dropRequester(const ActorRef& ended) {
    if (logLevel() >= 7) log(7, "terminated " + nameOf(ended));
    auto found = m_requesterFds.find(ended);
    if (found == m_requesterFds.end()) return;
    for (int fd : found->second) {
        auto entry = m_requests.find(fd);
        if (entry == m_requests.end()) continue;
        auto request = entry->second.find(ended);
        // The request holds the socket open until the engine let go of it.
        MessagePtr withdrawn;
        if (request != entry->second.end()) {
            withdrawn = request->second.request;
            eraseRequest(entry->second, fd, request);
        }
        updateEngineAfterRemoval(fd);
    }
    m_requesterFds.erase(found);
}
