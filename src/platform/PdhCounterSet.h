#pragma once
// One labelled group of performance counters of one object instance, as the
// machine diagnostics show them: each collection is rendered as one line,
// the set's name followed by " label:value" per counter that has a value,
// in the order the counters were added. A counter that cannot be added is
// left out of every line; one without a value is left out of that line; a
// set whose query could not be opened renders as an empty line.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/PerfCounterQuery.h"

class PdhCounterSet {
public:
    // name: the object and instance, e.g. "Processor(_Total)"; counters:
    // (counter name, label) pairs. Opens the query, adds the counters and
    // takes the base sample.
    PdhCounterSet(std::string name, const std::vector<std::pair<std::string, std::string>>& counters,
                  PerfCounterQuery::Sources sources = {});

    void addCounter(const std::string& counterName, const std::string& label);
    void collect();
    std::string formattedValue() const;

    const std::string& name() const { return m_name; }

private:
    std::string m_name;
    std::unique_ptr<PerfCounterQuery> m_query; // empty: no query
    std::vector<std::pair<std::size_t, std::string>> m_counters;
};

// The five sets of the machine diagnostics, in the order of its document:
// the processors, the watchdog's and the agent's processes (by the base
// names of their executables), ICMP and IPv4.
std::vector<std::unique_ptr<PdhCounterSet>> machineCounterSets(const std::string& watchdogInstance,
                                                               const std::string& agentInstance,
                                                               const PerfCounterQuery::Sources& sources = {});
