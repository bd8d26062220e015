#include "agentlib/net/SocketReadableWait.h"

#include <poll.h>
#include <sched.h>

#include <algorithm>

#include "agentlib/actor/Dispatcher.h"
#include "agentlib/net/SocketUtils.h"

ReadableWait awaitReadable(int fd, std::chrono::microseconds spin, std::chrono::microseconds whole) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + whole;
    const Clock::time_point spinEnd = start + std::min(spin, whole);
    // Looking is a zero-time poll; a thread asleep in poll costs the kernel's
    // wake-up once the datagram is in, which on a virtual machine is tens of
    // microseconds, as long as a near device's whole answer. Each look gives
    // the core away to any other thread that wants it, so the looking only
    // costs a core that would otherwise be idle.
    for (;;) {
        if (SocketUtils::pollOnce(fd, POLLIN) != 0) return ReadableWait::kSpun;
        if (Clock::now() >= spinEnd) break;
        sched_yield();
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now());
    if (left.count() <= 0) return ReadableWait::kMissed;
    // Other cells of the dispatcher keep their threads meanwhile.
    BlockingSection blocking;
    return SocketUtils::pollOnce(fd, POLLIN, left) != 0 ? ReadableWait::kSlept : ReadableWait::kMissed;
}
