#include "agentlib/health/HealthProps.h"

#include "agentlib/cloud/PerformanceStats.h"
#include "agentlib/health/HealthMonitor.h"
#include "agentlib/health/PerformanceStatsImpl.h"
#include "agentlib/runtime_services/ActorProps.h"

void registerHealthProps() {
    ActorProps::healthMonitor = [] { return HealthMonitor::props(); };
    setPerformanceStatsFactory([]() -> std::unique_ptr<PerformanceStats> {
        return std::make_unique<PerformanceStatsImpl>();
    });
}
