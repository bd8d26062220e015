#include "agentlib/actor/InitPlatform.h"

#include <malloc.h>

#include <atomic>
#include <csignal>

#include "agentlib/actor/PlatformHooks.h"

namespace {
std::atomic<NetworkSecurityInit> g_networkSecurityInit{nullptr};
}  // namespace

void setNetworkSecurityInit(NetworkSecurityInit init) {
    g_networkSecurityInit.store(init);
}

void tuneMemoryAllocator() {
    // Four times a window of sixteen chunks; freed memory above it still
    // goes back to the system.
    constexpr int kTrimThresholdBytes = 4 * 1024 * 1024;
    mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
}

void initPlatform() {
    installCrtHandlers();
    tuneMemoryAllocator();
    std::signal(SIGPIPE, SIG_IGN);
    if (auto init = g_networkSecurityInit.load()) {
        init();
    }
}
