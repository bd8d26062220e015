#pragma once
// The flow collector's settings that its datagram road reads, for every
// datagram. Each key costs a look-up in the configuration's layers and a
// parse; here they are read together, and again only after something in
// the process changed the configuration, so a change still takes effect
// at the next datagram.

#include <cstddef>
#include <cstdint>

#include "agentlib/core/SettingsCache.h"

struct FlowdexSettings {
    bool udpTrace = false;            // debug.udp-trace
    bool dumpFlows = false;           // FlowdexCollector.dump-flows
    bool oldCluster = false;          // Flowdex.enable-old-cluster
    bool newCluster = true;           // Flowdex.enable-new-cluster
    bool sflowReportsUnlimited = false;  // Flowdex.debug
    bool sflowAggregation = true;     // FlowdexCollector.enable-sflow-aggregation
    bool flowLimiting = true;         // FlowdexCollector.device-flow-limiting-enabled
    int32_t limitClearMs = 300000;    // FlowdexCollector.device-flow-limit-clear-ms
    int32_t unapprovedExpiryMs = 900000;  // FlowdexCollector.unapproved-device-expiry-ms
    int32_t maxDevices = 10000;       // FlowdexCollector.max-devices
    int32_t maxAggregatedFlows = 100000;  // FlowdexCollector.max-aggregated-flows
    // Template bounds; SIZE_MAX where the key is 0 or less.
    size_t maxTemplateBytes = 0;        // FlowdexCollector.max-template-bytes, all exporters
    size_t maxTemplates = 0;            // FlowdexCollector.max-templates
    size_t maxTemplateFields = 0;       // FlowdexCollector.max-template-fields
    size_t maxDeviceTemplateBytes = 0;  // FlowdexCollector.max-device-template-bytes

    // Read now from the running actor's configuration.
    static FlowdexSettings read();
};

// The settings as the configuration stands, re-read when it has changed.
using FlowdexSettingsCache = SettingsCache<FlowdexSettings>;
