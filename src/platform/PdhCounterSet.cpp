#include "platform/PdhCounterSet.h"

#include "agentlib/core/Log.h"

PdhCounterSet::PdhCounterSet(std::string name, const std::vector<std::pair<std::string, std::string>>& counters,
                             PerfCounterQuery::Sources sources)
    : m_name(std::move(name)) {
    const uint32_t status = PerfCounterQuery::open(std::move(sources), m_query);
    if (status != PerfStatus::Ok) {
        log(4, "PdhOpenQuery: " + perfStatusText(status));
        m_query.reset();
        return;
    }
    for (const auto& [counter, label] : counters) addCounter(counter, label);
    collect();
}

void PdhCounterSet::addCounter(const std::string& counterName, const std::string& label) {
    if (!m_query) return;
    const std::string path = "\\" + m_name + "\\" + counterName;
    std::size_t handle = 0;
    const uint32_t status = m_query->addCounter(path, handle);
    if (status != PerfStatus::Ok) {
        if (logLevel() >= 7) log(7, "PdhAddCounter (" + path + "): " + perfStatusText(status));
        return;
    }
    m_counters.emplace_back(handle, label);
}

void PdhCounterSet::collect() {
    if (!m_query) return;
    const uint32_t status = m_query->collect();
    if (status != PerfStatus::Ok && logLevel() >= 7) log(7, "PdhCollectQueryData: " + perfStatusText(status));
}

std::string PdhCounterSet::formattedValue() const {
    if (!m_query) return "";
    std::string line = m_name;
    for (const auto& [handle, label] : m_counters) {
        int64_t value = 0;
        const uint32_t status = m_query->formattedValue(handle, value);
        if (status != PerfStatus::Ok) {
            if (logLevel() >= 7) log(7, "PdhGetFormattedCounterValue (" + label + "): " + perfStatusText(status));
            continue;
        }
        line += " " + label + ":" + std::to_string(value);
    }
    return line;
}

std::vector<std::unique_ptr<PdhCounterSet>> machineCounterSets(const std::string& watchdogInstance,
                                                               const std::string& agentInstance,
                                                               const PerfCounterQuery::Sources& sources) {
    const std::vector<std::pair<std::string, std::string>> processor = {
        {"% Processor Time", "cpu%"}, {"% User Time", "usr%"}, {"% Privileged Time", "sys%"}};
    std::vector<std::pair<std::string, std::string>> watchdog = processor;
    watchdog.insert(watchdog.end(), {{"Private Bytes", "privsz"}, {"Working Set", "wssz"}});
    std::vector<std::pair<std::string, std::string>> agent = watchdog;
    agent.insert(agent.end(), {{"Handle Count", "handles"},
                               {"Thread Count", "threads"},
                               {"IO Data Operations/sec", "iocnt"},
                               {"IO Data Bytes/sec", "iobytes"}});
    const std::vector<std::pair<std::string, std::string>> icmp = {{"Messages Sent/sec", "sent"},
                                                                   {"Messages Received/sec", "received"},
                                                                   {"Sent Echo/sec", "echo"},
                                                                   {"Sent Timestamp/sec", "timestamp"},
                                                                   {"Sent Address Mask", "addr"}};
    const std::vector<std::pair<std::string, std::string>> ipv4 = {{"Datagrams Sent/sec", "sent"},
                                                                   {"Datagrams Received/sec", "received"}};
    std::vector<std::unique_ptr<PdhCounterSet>> sets;
    sets.push_back(std::make_unique<PdhCounterSet>("Processor(_Total)", processor, sources));
    sets.push_back(std::make_unique<PdhCounterSet>("Process(" + watchdogInstance + ")", watchdog, sources));
    sets.push_back(std::make_unique<PdhCounterSet>("Process(" + agentInstance + ")", agent, sources));
    sets.push_back(std::make_unique<PdhCounterSet>("ICMP", icmp, sources));
    sets.push_back(std::make_unique<PdhCounterSet>("IPv4", ipv4, sources));
    return sets;
}
