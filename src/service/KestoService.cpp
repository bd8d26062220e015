#include "service/KestoService.h"

#include "agentlib/actor/ActorSystem.h"
#include "agentlib/actor/Dispatcher.h"
#include "agentlib/actor/Promise.h"
#include "agentlib/core/Log.h"

#include <algorithm>
#include <chrono>

namespace {

constexpr uint32_t kPowerSuspend = 4;            // PBT_APMSUSPEND
constexpr uint32_t kPowerResumeAutomatic = 18;  // PBT_APMRESUMEAUTOMATIC
constexpr int64_t kBlockingWorkWaitMs = 10000;

}  // namespace

KestoService::KestoService(const ServiceDescriptor& own, const ServiceDescriptor& sibling)
    : BuddyService(own, sibling, kKestoAcceptedControls) {}

void KestoService::OnPowerEvent(uint32_t control, uint32_t eventType, void*) {
    if (control != kControlPowerEvent) return;
    if (eventType == kPowerSuspend) {
        if (logLevel() >= 6) log(6, "system suspend has been initiated");
        countPowerEvent(PowerEventKind::Suspend);
    } else if (eventType == kPowerResumeAutomatic) {
        if (logLevel() >= 6) log(6, "system resuming after suspend");
        countPowerEvent(PowerEventKind::Resume);
    }
}

void KestoService::logSucceeded(const std::string& operation) {
    eventLog().logText("succeeded", operation, 0);
}

void awaitServiceSystem() {
    awaitActorSystem();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBlockingWorkWaitMs);
    const auto leftMs = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        return std::max<int64_t>(0, left.count());
    };
    const bool ended = Promise::awaitStartsEnded(leftMs()) && Dispatcher::awaitDetachedThreads(leftMs());
    if (!ended && logLevel() >= 4) {
        log(4, "Blocking work still running " + std::to_string(kBlockingWorkWaitMs) + " ms after the actor system ended");
    }
}
