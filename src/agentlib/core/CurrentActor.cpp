#include "agentlib/core/CurrentActor.h"

#include <atomic>

namespace {
std::atomic<CurrentConfigHook> g_configHook{nullptr};
std::atomic<CurrentNameHook> g_nameHook{nullptr};
}  // namespace

void setCurrentActorHooks(CurrentConfigHook configHook, CurrentNameHook nameHook) {
    g_configHook.store(configHook, std::memory_order_release);
    g_nameHook.store(nameHook, std::memory_order_release);
}

Config* currentActorConfig() {
    auto hook = g_configHook.load(std::memory_order_acquire);
    return hook ? hook() : nullptr;
}

bool currentActorName(std::string& nameAndId) {
    auto hook = g_nameHook.load(std::memory_order_acquire);
    return hook ? hook(nameAndId) : false;
}
