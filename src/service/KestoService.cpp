#include "service/KestoService.h"

#include "agentlib/core/Log.h"

namespace {

constexpr uint32_t kPowerSuspend = 4;            // PBT_APMSUSPEND
constexpr uint32_t kPowerResumeAutomatic = 18;  // PBT_APMRESUMEAUTOMATIC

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
