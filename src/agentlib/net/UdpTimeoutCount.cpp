#include "agentlib/net/UdpTimeoutCount.h"

#include <atomic>

namespace {

std::atomic<int> g_udpReceiveTimeouts{0};

}  // namespace

void countUdpReceiveTimeout() { g_udpReceiveTimeouts.fetch_add(1, std::memory_order_relaxed); }

int takeUdpReceiveTimeouts() { return g_udpReceiveTimeouts.exchange(0, std::memory_order_relaxed); }

int udpReceiveTimeouts() { return g_udpReceiveTimeouts.load(std::memory_order_relaxed); }
