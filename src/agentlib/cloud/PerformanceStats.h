#pragma once
// The measure of the agent's own process for the cloud's performance report.
// Each agent actor owns one, made by createPerformanceStats when the actor
// is constructed, and asks it for a report at every performance tick.
//
// The implementation that reads the process's counters belongs to the
// health subsystem, above this layer: it installs its factory at start-up
// (setPerformanceStatsFactory). Until then the factory makes one that
// reports the interval only, as the counters do when none can be read.

#include <functional>
#include <memory>

#include "agentlib/actor/Message.h"

class PerformanceStats {
public:
    virtual ~PerformanceStats() = default;
    // A new message with id 0, gate session 0, whose gate case `performance`
    // covers the time since the previous report (or since construction):
    // interval_ms always, each counter field when it had a value.
    virtual std::shared_ptr<Message const> makeReport() = 0;
};

std::unique_ptr<PerformanceStats> createPerformanceStats();

using PerformanceStatsFactory = std::function<std::unique_ptr<PerformanceStats>()>;
// Installs the factory (empty: back to the interval-only one). Called at
// start-up, before any agent actor exists.
void setPerformanceStatsFactory(PerformanceStatsFactory factory);
