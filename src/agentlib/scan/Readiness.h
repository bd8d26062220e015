#pragma once
// The probes' readiness wait. It asks the select actor only when the socket
// is not ready already: on loopback and other local paths a refused or
// accepted connection, an ICMP error and a writable socket are known by the
// time the call that caused them returns, and a round trip through the
// select actor would only add its latency. The verdict is the same either
// way: the reply carries the ready bits as the select engine reports them.

#include <memory>

#include "agentlib/actor/Future.h"
#include "agentlib/net/PocoHelpers.h"
#include "agentlib/net/SelecterBase.h"

// The requested bits (READ 1, WRITE 2, EXCEPTION 4) ready now, without
// waiting; an error or hang-up counts for every requested bit.
int readyNow(int fd, int ops);
// A completed readiness reply: internal `selecter` with `fd` and `ops`.
std::shared_ptr<Message const> readinessReply(int fd, int ops);
// Whether a readiness reply has any bit ready (none: the wait timed out).
bool anyReady(const MessagePtr& reply);

template <class S>
std::shared_ptr<Future> awaitReady(const std::shared_ptr<S>& socket, int ops, long long timeoutMs) {
    int fd = pocoSockfd(*socket);
    int ready = readyNow(fd, ops);
    if (ready != 0) return Future::success(readinessReply(fd, ready));
    return SelecterBase::askSelect(socket, ops, timeoutMs);
}
