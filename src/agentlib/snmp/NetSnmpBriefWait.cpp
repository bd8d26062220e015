// A walk asks one GET-BULK at a time, and a near device answers it in a
// fraction of a millisecond. Through the select actor each answer wakes two
// threads (the select actor's, then a dispatcher thread for the worker);
// waiting on the session's own socket for a short while lets the kernel wake
// the worker's thread directly, which then hands the answer to a requester
// that usually runs next on the same thread. The select actor stays the way
// for everything else: answers slower than the wait, and concurrent
// requests, including walks of several requesters that take turns (each
// would otherwise wait out the other's answers one after the other). A
// message that reaches the worker during a wait is held up by at most the
// wait.

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "agentlib/actor/Dispatcher.h"
#include "agentlib/net/SocketUtils.h"
#include "agentlib/snmp/NetSnmpInternal.h"

namespace {

// snmpd on loopback answers a GET-BULK of ten repetitions in about 150 us
// (median) and 1.5 ms (99th percentile) on a machine loaded to 17 on 8
// cores; with this wait nine in ten answers and more come in directly. A
// device that takes longer is left to the select actor after one miss.
constexpr int64_t kBriefAnswerWaitUs = 1000;
// After a miss, this many requests of the session go to the select actor at
// once before a brief wait is tried again.
constexpr int kBriefWaitsSkippedAfterMiss = 16;

}  // namespace

void NetSnmpEngine::Impl::armOrHold(NetSnmpSession& session) {
    // Only the one request in flight, and the next one of the requester
    // that asked last, to the device and profile it asked last: a wait with
    // others outstanding would hold up their answers, and a requester's
    // burst to several devices would go out one device at a time.
    const bool sameSession = lastSession == &session;
    lastSession = &session;
    const bool alone = briefWaitAllowed && sameSession && briefSession == nullptr && !session.probe &&
                       !session.armed && session.outstanding == 1 && outstanding.size() == 1;
    if (!alone) {
        arm(session);
    } else if (session.briefWaitsSkipped > 0) {
        --session.briefWaitsSkipped;
        arm(session);
    } else {
        briefSession = &session;
    }
}

bool NetSnmpEngine::Impl::awaitAnswerBriefly() {
    NetSnmpSession* session = std::exchange(briefSession, nullptr);
    if (session == nullptr || session->handle == nullptr) return false;
    // Never past the request's own time-out: its retry stays the library's.
    const int64_t waitUs = std::min<int64_t>(kBriefAnswerWaitUs, snmp_sess_session(session->handle)->timeout);
    bool readable = false;
    {
        // Other cells of the dispatcher keep their threads meanwhile.
        BlockingSection blocking;
        readable = SocketUtils::pollOnce(session->fd, POLLIN, std::chrono::microseconds(waitUs)) != 0;
    }
    if (!readable) {
        session->briefWaitsSkipped = kBriefWaitsSkippedAfterMiss;
        arm(*session);
        return false;
    }
    serviceSession(*session, true, true);
    return true;
}
