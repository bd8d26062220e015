// A walk asks one GET-BULK at a time, and a near device answers it in a
// fraction of a millisecond. Through the select actor each answer wakes two
// threads (the select actor's, then a dispatcher thread for the worker);
// waiting on the session's own socket for a short while lets the kernel wake
// the worker's thread directly, which then hands the answer to a requester
// that usually runs next on the same thread. Most answers come before even
// that wake-up would be paid: the wait looks at the socket without sleeping
// first. The select actor stays the way
// for everything else: answers slower than the wait, and concurrent
// requests, including walks of several requesters that take turns (each
// would otherwise wait out the other's answers one after the other). A
// message that reaches the worker during a wait is held up by at most the
// wait.

#include <algorithm>
#include <chrono>
#include <utility>

#include "agentlib/net/SocketReadableWait.h"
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
// The first part of the wait is spent looking, not sleeping: snmpd in the
// benchmark's namespace answered half its GET-BULKs within 70 us, 85 % within
// 200 us and 93 % within 425 us (a group of its tables takes 375 to 450 us)
// when looked for this way, and asleep the same answers came 10 to 60 us
// later (the wake-up, load 7 to 11 on 8 cores). Looking for 100, 200 or
// 400 us made no difference a benchmark could tell; the longest takes that
// group in too. Only the worker's lone requester's next request gets here,
// so one core is held this long at most per GET-BULK of one walk at a time,
// and only while no other thread wants it.
constexpr int64_t kBriefAnswerSpinUs = 400;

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
    const ReadableWait outcome = awaitReadable(session->fd, std::chrono::microseconds(kBriefAnswerSpinUs),
                                               std::chrono::microseconds(waitUs));
    if (outcome == ReadableWait::kMissed) {
        session->briefWaitsSkipped = kBriefWaitsSkippedAfterMiss;
        arm(*session);
        return false;
    }
    serviceSession(*session, true, true);
    return true;
}
