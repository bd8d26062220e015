#pragma once
// The agent process's counters for the cloud's performance report, read
// from this process's own /proc folder through the counter query: processor
// use as a percentage of one processor (the report's fields keep their
// names user_cpu_ms and system_cpu_ms), private and resident bytes, open
// descriptors and threads. interval_ms is the time since the previous
// report, or since construction for the first.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "agentlib/cloud/PerformanceStats.h"
#include "platform/PerfCounterQuery.h"

class PerformanceStatsImpl : public PerformanceStats {
public:
    // sources: where the counters come from (tests give a fixture /proc and
    // a clock); by default this process's /proc/self and the steady clock.
    explicit PerformanceStatsImpl(PerfCounterQuery::Sources sources = ownProcess());
    std::shared_ptr<Message const> makeReport() override;

    static PerfCounterQuery::Sources ownProcess();

private:
    void addCounter(const std::string& objectInstance, const std::string& counter, const std::string& label);
    void collect();

    Message m_report;
    std::unique_ptr<PerfCounterQuery> m_query; // empty: no query
    int64_t m_lastReport;
    std::vector<std::pair<std::size_t, std::string>> m_counters;
    std::function<int64_t()> m_clockMicros;
};
