#include "agentlib/net/SocketReadableWait.h"

#include <poll.h>
#include <sched.h>

#include <algorithm>

#include "agentlib/actor/BusyHost.h"
#include "agentlib/actor/Dispatcher.h"
#include "agentlib/net/SocketUtils.h"

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

ReadableWait awaitReadable(int fd, std::chrono::microseconds spin, std::chrono::microseconds whole) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + whole;
    const Clock::time_point lookEnd = start + std::min(spin, whole);
    // Looking is a zero-time poll; a thread asleep in poll costs the kernel's
    // wake-up once the datagram is in, which on a virtual machine is tens of
    // microseconds, as long as a near device's whole answer. Each look gives
    // the core away to any other thread that wants it, so on an idle core
    // the looking costs nothing; on a busy host it stops (BusyHost.h).
    bool looking = lookingPays();
    for (;;) {
        if (SocketUtils::pollOnce(fd, POLLIN) != 0) return ReadableWait::kSpun;
        const Clock::time_point beforeYield = Clock::now();
        if (!looking || beforeYield >= lookEnd) break;
        sched_yield();
        if (lookWasSlow(beforeYield, Clock::now())) looking = false;
    }
    const Clock::time_point now = Clock::now();
    if (now < lookEnd) {
        // The rest of the looking time, asleep in the kernel, which wakes
        // this thread ahead of the threads that keep the cores. It holds the
        // thread no longer than looking would have: no blocking section.
        const auto doze = std::chrono::duration_cast<std::chrono::microseconds>(lookEnd - now);
        if (SocketUtils::pollOnce(fd, POLLIN, doze) != 0) return ReadableWait::kSlept;
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now());
    if (left.count() <= 0) return ReadableWait::kMissed;
    // Other cells of the dispatcher keep their threads meanwhile.
    BlockingSection blocking;
    return SocketUtils::pollOnce(fd, POLLIN, left) != 0 ? ReadableWait::kSlept : ReadableWait::kMissed;
}
