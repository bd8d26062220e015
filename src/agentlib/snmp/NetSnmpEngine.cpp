// The engine's bookkeeping: outstanding and held requests, the library's
// callbacks, and the sockets' readiness through the select actor.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

#include "agentlib/core/ProcessExit.h"
#include "agentlib/actor/Actor.h"
#include "agentlib/actor/ActorSystem.h"
#include "agentlib/core/ActorAbortException.h"
#include "agentlib/core/Assert.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/schemas/DebugString.h"
#include "agentlib/net/Selecter.h"
#include "agentlib/net/SelecterBase.h"
#include "agentlib/net/SocketUtils.h"
#include "agentlib/snmp/NetSnmpInternal.h"

namespace {

// The readiness request's view of a library socket: only its descriptor.
struct NetSnmpSocket {
    int fd;
};

std::atomic<uint64_t> g_keyDerivations{0};

// SnmpService.max-requests sign-extended and compared unsigned: negative never limits.
uint64_t maxRequests() {
    return static_cast<uint64_t>(static_cast<int64_t>(getConfigIntOr("SnmpService.max-requests", -1)));
}

int64_t sessionIdleTimeoutUs() {
    return static_cast<int64_t>(getConfigIntOr("SnmpService.session-idle-timeout", 120)) * 1000000;
}

size_t maxSessions() {
    int64_t limit = getConfigIntOr("SnmpService.max-sessions", 2000);
    return limit < 1 ? 1 : static_cast<size_t>(limit);
}

std::string utcText(int64_t steadyUs) {
    auto now = std::chrono::system_clock::now();
    auto then = now - std::chrono::microseconds(steadyNowUs() - steadyUs);
    std::time_t seconds = std::chrono::system_clock::to_time_t(then);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// Found by argument-dependent lookup from the readiness request.
[[maybe_unused]] int pocoSockfd(const NetSnmpSocket& socket) { return socket.fd; }

}  // namespace

bool requestDebug() { return getConfigIntOr("SnmpService.request-debug", 0) != 0; }

int64_t steadyNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void noteKeyDerivation() { ++g_keyDerivations; }

std::unique_ptr<SnmpApi> NetSnmpEngine::create() {
    initNetSnmpLibrary();
    return std::make_unique<NetSnmpEngine>();
}

NetSnmpEngine::NetSnmpEngine() : m_impl(std::make_unique<Impl>()) {
    initNetSnmpLibrary();
    m_impl->lastAsyncZeroUs = m_impl->lastQueueZeroUs = steadyNowUs();
    applyLenientTimeMode();
}

NetSnmpEngine::~NetSnmpEngine() {
    // Whatever the library reports while its sessions close reaches nobody.
    for (auto& [id, entry] : m_impl->outstanding) entry.cancelled = true;
    m_impl->discoveries.clear();
    m_impl->queue.clear();
    for (auto& [key, session] : m_impl->sessions) {
        if (session->handle != nullptr) {
            if (session->armed && g_selecter.load() != nullptr) {
                auto cancel = std::make_shared<NetSnmpSocket>(NetSnmpSocket{session->fd});
                SelecterBase::select(cancel, kCancelSelect, -1);
            }
            snmp_sess_close(session->handle);
        }
    }
    m_impl->sessions.clear();
    m_impl->outstanding.clear();
}

uint64_t NetSnmpEngine::keyDerivations() { return g_keyDerivations.load(); }

size_t NetSnmpEngine::outstandingCount() const { return m_impl->outstanding.size(); }
size_t NetSnmpEngine::queuedCount() const { return m_impl->queue.size(); }
size_t NetSnmpEngine::sessionCount() const { return m_impl->sessions.size(); }

bool NetSnmpEngine::request(const ActorRef& requester, const SnmpRequest& request, std::shared_ptr<Message> reply) {
    ACTOR_ASSERT(request.has_target());
    uint64_t limit = maxRequests();
    if (limit != 0 && m_impl->outstanding.size() >= limit) {
        if (requestDebug()) {
            log(7, "queuing request for " + actorNameText(requester) + " (" + std::to_string(m_impl->queue.size()) + ")");
        }
        m_impl->queue.push_back(HeldRequest{requester, request, std::move(reply)});
    } else {
        m_impl->briefWaitAllowed = requester.get() == m_impl->lastRequester;
        m_impl->lastRequester = requester.get();
        try {
            m_impl->sendRequest(requester, request, std::move(reply));
        } catch (...) {
            m_impl->briefWaitAllowed = false;
            if (NetSnmpSession* held = std::exchange(m_impl->briefSession, nullptr)) m_impl->arm(*held);
            throw;
        }
        m_impl->briefWaitAllowed = false;
        if (m_impl->awaitAnswerBriefly()) m_impl->drainQueue();
    }
    m_impl->noteZeroTimes();
    m_impl->maxOutstanding = std::max<uint64_t>(m_impl->maxOutstanding, m_impl->outstanding.size());
    m_impl->maxQueued = std::max<uint64_t>(m_impl->maxQueued, m_impl->queue.size());
    throwOnCriticalLibraryError();
    return !m_impl->outstanding.empty();
}

bool NetSnmpEngine::processEvents() {
    if (requestDebug()) log(7, "waiting for events; outstanding requests: " + std::to_string(m_impl->outstanding.size()));
    std::vector<NetSnmpSession*> busy;
    for (auto& [key, session] : m_impl->sessions) {
        if (session->outstanding > 0) busy.push_back(session.get());
    }
    for (NetSnmpSession* session : busy) m_impl->serviceSession(*session, true);
    m_impl->drainQueue();
    m_impl->noteZeroTimes();
    throwOnCriticalLibraryError();
    return !m_impl->outstanding.empty();
}

void NetSnmpEngine::closeIdleSessions() { closeIdleSessionsAt(steadyNowUs()); }

size_t NetSnmpEngine::closeIdleSessionsAt(int64_t nowUs) {
    size_t closed = m_impl->closeIdleSince(nowUs - sessionIdleTimeoutUs());
    if (closed > 0 && requestDebug()) log(7, "closed " + std::to_string(closed) + " idle snmp sessions");
    return closed;
}

bool NetSnmpEngine::onSelectReply(const SelecterMessage& message) {
    auto found = m_impl->sessionsByFd.find(message.fd());
    if (found == m_impl->sessionsByFd.end()) return false;
    NetSnmpSession& session = *found->second;
    if (message.has_ops() && message.ops() == kCancelSelect) return !m_impl->outstanding.empty();
    session.armed = false;
    m_impl->serviceSession(session, (message.ops() & kReadable) != 0);
    m_impl->drainQueue();
    m_impl->noteZeroTimes();
    throwOnCriticalLibraryError();
    return !m_impl->outstanding.empty();
}

void NetSnmpEngine::cancelRequester(const ActorRef& requester) {
    for (auto& [id, entry] : m_impl->outstanding) {
        if (entry.requester == requester) entry.cancelled = true;
    }
}

void NetSnmpEngine::onWorkerStopped() {
    if (shuttingDown.load()) return;
    exitProcess("snmp process exit: stop system in progress");
}

void NetSnmpEngine::onTimeout() {
    queueDebug();
    exitProcess("Snmp::timeout process exit");
}

void NetSnmpEngine::queueDebug() {
    if (logLevel() < 6) return;
    log(6, "SnmpApi::queueDebug async:" + std::to_string(m_impl->outstanding.size()) + "/" +
               std::to_string(m_impl->maxOutstanding) + " queue:" + std::to_string(m_impl->queue.size()) + "/" +
               std::to_string(m_impl->maxQueued));
    log(6, "SnmpApi::queueDebug lastAsyncZero:" + utcText(m_impl->lastAsyncZeroUs) +
               " lastQueueZero:" + utcText(m_impl->lastQueueZeroUs));
    log(6, std::string("SnmpApi::queueDebug usm errors") +
               " unsupported sec:" + std::to_string(snmp_get_statistic(STAT_USMSTATSUNSUPPORTEDSECLEVELS)) +
               " time window:" + std::to_string(snmp_get_statistic(STAT_USMSTATSNOTINTIMEWINDOWS)) +
               " user name:" + std::to_string(snmp_get_statistic(STAT_USMSTATSUNKNOWNUSERNAMES)) +
               " engine id:" + std::to_string(snmp_get_statistic(STAT_USMSTATSUNKNOWNENGINEIDS)) +
               " wrong digest:" + std::to_string(snmp_get_statistic(STAT_USMSTATSWRONGDIGESTS)) +
               " decryption:" + std::to_string(snmp_get_statistic(STAT_USMSTATSDECRYPTIONERRORS)));
}

void NetSnmpEngine::applyLenientTimeMode() {
    // net-snmp follows a device's clock only forwards: a device whose clock
    // went back (a reboot that kept its boot count) is refused as outside
    // its time window until a restart. The lenient mode forgets such a
    // device's time and asks once more (resendAfterTimeWindow).
    m_impl->lenientTime = getConfigIntOr("SnmpService.lenient-time-mode", 1) != 0;
}

void NetSnmpEngine::resetTarget(const SnmpResetTarget& target) {
    SnmpTarget host;
    *host.mutable_host() = target.host();
    std::string device;
    try {
        device = deviceOf(host);
    } catch (...) {
        return;
    }
    auto known = m_impl->engineIds.find(device);
    if (known == m_impl->engineIds.end()) return;
    if (requestDebug()) log(7, "ResetTarget " + device);
    std::string engineId = known->second;
    free_enginetime(reinterpret_cast<unsigned char*>(engineId.data()), engineId.size());
    m_impl->engineIds.erase(known);
    std::vector<NetSnmpSession*> stale;
    for (auto& [key, session] : m_impl->sessions) {
        if (session->v3 && session->device == device) stale.push_back(session.get());
    }
    for (NetSnmpSession* session : stale) {
        if (session->outstanding == 0) {
            m_impl->closeSession(*session);
        } else {
            session->retired = true;
        }
    }
}

// ---- Impl ----

void NetSnmpEngine::Impl::noteZeroTimes() {
    int64_t now = steadyNowUs();
    if (outstanding.empty()) lastAsyncZeroUs = now;
    if (queue.empty()) lastQueueZeroUs = now;
}

void NetSnmpEngine::Impl::drainQueue() {
    while (!queue.empty()) {
        uint64_t limit = maxRequests();
        if (limit <= outstanding.size()) break;
        HeldRequest held = std::move(queue.front());
        queue.pop_front();
        if (requestDebug()) log(7, "processing queued request for " + actorNameText(held.requester));
        try {
            sendRequest(held.requester, held.request, held.reply);
        } catch (const std::exception& error) {
            // Taken from the queue, it has nobody else to answer it.
            fillSnmpFailure(error.what(), *held.reply, 0);
            Actor::tell(held.requester, held.reply);
        }
    }
    std::vector<NetSnmpSession*> done;
    for (auto& [key, session] : sessions) {
        if (session->retired && session->outstanding == 0) done.push_back(session.get());
    }
    for (NetSnmpSession* session : done) closeSession(*session);
    sendKeyWaiters();
}

void NetSnmpEngine::Impl::serviceSession(NetSnmpSession& session, bool readable, bool polledReadable) {
    if (session.handle == nullptr) return;
    if (readable) {
        netsnmp_large_fd_set fds;
        netsnmp_large_fd_set_init(&fds, session.fd + 1);
        // Everything queued on the socket, not one datagram per readiness
        // reply, until the session has nothing left to wait for: a walk's
        // one answer then costs no further look at the socket. A read of a
        // socket with nothing queued would block, so only a look just taken
        // on this thread stands for the first one.
        for (int i = 0; i < 4096; ++i) {
            if (!(i == 0 && polledReadable) && SocketUtils::pollOnce(session.fd, POLLIN) == 0) break;
            NETSNMP_LARGE_FD_ZERO(&fds);
            NETSNMP_LARGE_FD_SET(session.fd, &fds);
            snmp_sess_read2(session.handle, &fds);
            ++session.datagramsRead;
            if (session.outstanding == 0 || session.handle == nullptr) break;
        }
        netsnmp_large_fd_set_cleanup(&fds);
    }
    snmp_sess_timeout(session.handle);
    arm(session);
}

void NetSnmpEngine::Impl::arm(NetSnmpSession& session) {
    if (session.outstanding == 0 || session.handle == nullptr) return;
    int fdCount = 0;
    int block = 1;
    timeval wait{0, 0};
    netsnmp_large_fd_set fds;
    netsnmp_large_fd_set_init(&fds, session.fd + 1);
    snmp_sess_select_info2_flags(session.handle, &fdCount, &fds, &wait, &block, NETSNMP_SELECT_NOALARMS);
    netsnmp_large_fd_set_cleanup(&fds);
    long long timeoutMs = -1;
    int64_t deadline = INT64_MAX;
    if (block == 0) {
        int64_t waitUs = static_cast<int64_t>(wait.tv_sec) * 1000000 + wait.tv_usec;
        timeoutMs = (waitUs + 999) / 1000;
        deadline = steadyNowUs() + waitUs;
    }
    if (session.armed && deadline >= session.armedDeadlineUs) return;
    session.armed = true;
    session.armedDeadlineUs = deadline;
    SelecterBase::select(std::make_shared<NetSnmpSocket>(NetSnmpSocket{session.fd}), kReadable, timeoutMs);
}

size_t NetSnmpEngine::Impl::closeIdleSince(int64_t idleSinceUs) {
    std::vector<NetSnmpSession*> idle;
    for (auto& [key, session] : sessions) {
        if (session->outstanding == 0 && !session->probe && session->lastUsedUs < idleSinceUs) {
            idle.push_back(session.get());
        }
    }
    for (NetSnmpSession* session : idle) closeSession(*session);
    return idle.size();
}

bool NetSnmpEngine::Impl::roomForSession() {
    const size_t limit = maxSessions();
    while (sessions.size() >= limit) {
        NetSnmpSession* oldest = nullptr;
        for (auto& [key, session] : sessions) {
            if (session->outstanding != 0 || session->probe) continue;
            if (oldest == nullptr || session->lastUsedUs < oldest->lastUsedUs) oldest = session.get();
        }
        if (oldest == nullptr) return false;
        closeSession(*oldest);
    }
    return true;
}

void NetSnmpEngine::Impl::closeSession(NetSnmpSession& session) {
    if (lastSession == &session) lastSession = nullptr;
    if (session.armed && g_selecter.load() != nullptr) {
        SelecterBase::select(std::make_shared<NetSnmpSocket>(NetSnmpSocket{session.fd}), kCancelSelect, -1);
    }
    sessionsByFd.erase(session.fd);
    if (session.handle != nullptr) snmp_sess_close(session.handle);
    session.handle = nullptr;
    sessions.erase(session.key);
}

void NetSnmpEngine::Impl::answer(uint64_t id) {
    auto found = outstanding.find(id);
    if (found == outstanding.end()) return;
    OutstandingRequest& entry = found->second;
    if (!entry.cancelled) {
        if (requestDebug()) {
            log(7, "respond to " + actorNameText(entry.requester) + ": " + shortDebugString(entry.reply->protocol, 0));
        }
        Actor::tell(entry.requester, std::move(entry.reply));
    }
    finish(id);
}

void NetSnmpEngine::Impl::answerFailure(uint64_t id, const std::string& text, int packets) {
    auto found = outstanding.find(id);
    if (found == outstanding.end()) return;
    fillSnmpFailure(text, *found->second.reply, packets);
    answer(id);
}

void NetSnmpEngine::Impl::answerTimedOut(uint64_t id) {
    auto found = outstanding.find(id);
    if (found == outstanding.end()) return;
    found->second.reply = std::make_shared<SnmpTimedOutAnswer>(*found->second.reply);
    answer(id);
}

void NetSnmpEngine::Impl::finish(uint64_t id) {
    auto found = outstanding.find(id);
    if (found == outstanding.end()) return;
    if (found->second.session != nullptr && found->second.session->outstanding > 0) --found->second.session->outstanding;
    outstanding.erase(found);
}

int NetSnmpEngine::Impl::onLibraryEvent(int op, netsnmp_session* session, netsnmp_pdu* pdu, uint64_t id) {
    // Resends and connection events are not the end of a request.
    if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && op != NETSNMP_CALLBACK_OP_TIMED_OUT &&
        op != NETSNMP_CALLBACK_OP_SEC_ERROR && op != NETSNMP_CALLBACK_OP_SEND_FAILED) {
        return 1;
    }
    for (auto& [device, probeId] : discoveries) {
        if (probeId == id) {
            onDiscovered(id, pdu, op);
            return 1;
        }
    }
    auto found = outstanding.find(id);
    if (found == outstanding.end()) return 1;
    OutstandingRequest& entry = found->second;
    SnmpMsg& reply = *entry.reply->protocol.mutable_v1()->mutable_snmp();
    if (requestDebug()) {
        log(7, "callback for " + actorNameText(entry.requester) + " reason: " + std::to_string(op) +
                   " reqid " + std::to_string(pdu != nullptr ? pdu->reqid : 0));
    }
    if (resendAfterTimeWindow(id, op, pdu)) return 1;
    switch (op) {
        case NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE:
            if (pdu == nullptr) return 1;
            mapAnswerPdu(pdu, entry.shape, entry.peer, reply);
            break;
        case NETSNMP_CALLBACK_OP_TIMED_OUT: answerTimedOut(id); return 1;
        case NETSNMP_CALLBACK_OP_SEC_ERROR:
            if (pdu != nullptr && pdu->command == SNMP_MSG_REPORT) {
                mapAnswerPdu(pdu, entry.shape, entry.peer, reply);
            } else {
                int code = session != nullptr && session->s_snmp_errno != 0 ? session->s_snmp_errno
                                                                            : SNMPERR_AUTHENTICATION_FAILURE;
                fillSnmpFailure(snmp_api_errstring(code), *entry.reply, 1);
            }
            break;
        case NETSNMP_CALLBACK_OP_SEND_FAILED: {
            int code = session != nullptr && session->s_snmp_errno != 0 ? session->s_snmp_errno : SNMPERR_GENERR;
            fillSnmpFailure(snmp_api_errstring(code), *entry.reply, 0);
            break;
        }
        default: return 1;
    }
    answer(id);
    return 1;
}

bool NetSnmpEngine::Impl::resendAfterTimeWindow(uint64_t id, int op, netsnmp_pdu* pdu) {
    if (!lenientTime) return false;
    auto found = outstanding.find(id);
    if (found == outstanding.end()) return false;
    OutstandingRequest& entry = found->second;
    if (!entry.resendable || entry.timeResent || entry.session == nullptr || entry.session->engineId.empty()) return false;
    // The device says so in a report; or the library dropped its answers
    // unseen, as it does with a report whose time is behind the one it
    // learned: the device answered and the request timed out all the same.
    const bool refused = (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || op == NETSNMP_CALLBACK_OP_SEC_ERROR) &&
                         pdu != nullptr && pdu->command == SNMP_MSG_REPORT &&
                         snmpv3_get_report_type(pdu) == SNMPERR_NOT_IN_TIME_WINDOW;
    const bool droppedAnswers =
        op == NETSNMP_CALLBACK_OP_TIMED_OUT && entry.session->datagramsRead > entry.datagramsAtSend;
    if (!refused && !droppedAnswers) return false;
    entry.timeResent = true;
    if (requestDebug()) log(7, "not in the time window of " + entry.peer + ": its time is forgotten and the request sent again");
    std::string engineId = entry.session->engineId;
    free_enginetime(reinterpret_cast<unsigned char*>(engineId.data()), engineId.size());
    // The library is done with this send once the callback returns.
    if (entry.session->outstanding > 0) --entry.session->outstanding;
    entry.session = nullptr;
    const SnmpRequest request = *entry.resendable;
    sendNow(id, request);
    return true;
}

int netSnmpCallback(int op, netsnmp_session* session, int, netsnmp_pdu* pdu, void* magic) {
    auto* impl = static_cast<NetSnmpEngine::Impl*>(session->callback_magic);
    if (impl == nullptr) return 1;
    return impl->onLibraryEvent(op, session, pdu, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(magic)));
}
