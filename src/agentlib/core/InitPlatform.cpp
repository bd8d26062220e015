#include "agentlib/core/InitPlatform.h"

#include <atomic>
#include <csignal>

#include "agentlib/core/PlatformHooks.h"

namespace {
std::atomic<NetworkSecurityInit> g_networkSecurityInit{nullptr};
}  // namespace

void setNetworkSecurityInit(NetworkSecurityInit init) {
    g_networkSecurityInit.store(init);
}

void initPlatform() {
    installCrtHandlers();
    std::signal(SIGPIPE, SIG_IGN);
    if (auto init = g_networkSecurityInit.load()) {
        init();
    }
}
