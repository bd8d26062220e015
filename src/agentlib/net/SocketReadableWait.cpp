#include "agentlib/net/SocketReadableWait.h"

#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <atomic>

#include "agentlib/actor/Dispatcher.h"
#include "agentlib/net/SocketUtils.h"

namespace {

using Clock = std::chrono::steady_clock;

// Until when (steady-clock ticks) looking is known not to pay; any thread.
std::atomic<Clock::rep> g_lookingPaysAgainAt{0};

}  // namespace

bool readableLookingPays() {
    return Clock::now().time_since_epoch().count() >= g_lookingPaysAgainAt.load(std::memory_order_relaxed);
}

void noteSlowLook() {
    g_lookingPaysAgainAt.store((Clock::now() + kLookingPausedFor).time_since_epoch().count(),
                               std::memory_order_relaxed);
}

ReadableWait awaitReadable(int fd, std::chrono::microseconds spin, std::chrono::microseconds whole) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + whole;
    const Clock::time_point spinEnd = readableLookingPays() ? start + std::min(spin, whole) : start;
    // Looking is a zero-time poll; a thread asleep in poll costs the kernel's
    // wake-up once the datagram is in, which on a virtual machine is tens of
    // microseconds, as long as a near device's whole answer. Each look gives
    // the core away to any other thread that wants it, so on an idle core
    // the looking costs nothing. On a busy host it costs a time slice: the
    // look gives the core to a thread that keeps it for milliseconds, while
    // the answer waits, where a thread asleep in the kernel is woken ahead
    // of such threads. One look that took that long stops the looking, here
    // and for a while in every wait of the process.
    for (;;) {
        if (SocketUtils::pollOnce(fd, POLLIN) != 0) return ReadableWait::kSpun;
        const Clock::time_point beforeYield = Clock::now();
        if (beforeYield >= spinEnd) break;
        sched_yield();
        if (Clock::now() - beforeYield > kSlowLook) {
            noteSlowLook();
            if (SocketUtils::pollOnce(fd, POLLIN) != 0) return ReadableWait::kSpun;
            break;
        }
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now());
    if (left.count() <= 0) return ReadableWait::kMissed;
    // Other cells of the dispatcher keep their threads meanwhile.
    BlockingSection blocking;
    return SocketUtils::pollOnce(fd, POLLIN, left) != 0 ? ReadableWait::kSlept : ReadableWait::kMissed;
}
