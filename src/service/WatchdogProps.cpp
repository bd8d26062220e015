#include "service/WatchdogProps.h"

#include "service/ServiceHostProps.h"
#include "service/SkyHook.h"

void registerWatchdogProps() {
    ServiceHostProps::skyHook = [](int32_t firstDelayMs) { return SkyHook::props(firstDelayMs); };
}
