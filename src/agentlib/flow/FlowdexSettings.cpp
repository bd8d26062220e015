#include "agentlib/flow/FlowdexSettings.h"

#include <cstdint>

#include "agentlib/core/Config.h"
#include "agentlib/flow/NetflowParser.h"

namespace {

bool switchOn(const char* key, int32_t fallback) { return getConfigIntOr(key, fallback) != 0; }

// A bound from the configuration; 0 or less: none.
size_t boundOr(const char* key, size_t fallback) {
    const int32_t value = getConfigIntOr(key, static_cast<int32_t>(fallback));
    return value > 0 ? static_cast<size_t>(value) : SIZE_MAX;
}

}  // namespace

FlowdexSettings FlowdexSettings::read() {
    FlowdexSettings s;
    s.udpTrace = switchOn("debug.udp-trace", 0);
    s.dumpFlows = switchOn("FlowdexCollector.dump-flows", 0);
    s.oldCluster = switchOn("Flowdex.enable-old-cluster", 0);
    s.newCluster = switchOn("Flowdex.enable-new-cluster", 1);
    s.sflowReportsUnlimited = switchOn("Flowdex.debug", 0);
    s.sflowAggregation = switchOn("FlowdexCollector.enable-sflow-aggregation", 1);
    s.flowLimiting = switchOn("FlowdexCollector.device-flow-limiting-enabled", 1);
    s.limitClearMs = getConfigIntOr("FlowdexCollector.device-flow-limit-clear-ms", 300000);
    s.unapprovedExpiryMs = getConfigIntOr("FlowdexCollector.unapproved-device-expiry-ms", 900000);
    s.maxDevices = getConfigIntOr("FlowdexCollector.max-devices", 10000);
    s.maxAggregatedFlows = getConfigIntOr("FlowdexCollector.max-aggregated-flows", 100000);
    s.maxTemplateBytes = boundOr("FlowdexCollector.max-template-bytes", 64 << 20);
    s.maxTemplates = boundOr("FlowdexCollector.max-templates", TemplateLimits::kDefaultMaxTemplates);
    s.maxTemplateFields = boundOr("FlowdexCollector.max-template-fields", TemplateLimits::kDefaultMaxFields);
    s.maxDeviceTemplateBytes = boundOr("FlowdexCollector.max-device-template-bytes", TemplateLimits::kDefaultMaxBytes);
    return s;
}
