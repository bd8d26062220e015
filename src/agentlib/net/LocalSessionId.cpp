#include "agentlib/net/LocalSessionId.h"

#include <atomic>
#include <limits>

namespace {

std::atomic<int32_t> g_nextLocalSessionId{kFirstLocalSessionId};

}  // namespace

int32_t nextLocalSessionId() {
    int32_t current = g_nextLocalSessionId.load(std::memory_order_relaxed);
    int32_t next;
    do {
        next = current >= std::numeric_limits<int32_t>::max() - 2 ? kFirstLocalSessionId : current + 2;
    } while (!g_nextLocalSessionId.compare_exchange_weak(current, next, std::memory_order_relaxed));
    return current;
}
