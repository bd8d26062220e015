#include "platform/PerfCounterQuery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>

#include "platform/ProcReaders.h"
#include "platform/ProcessCounters.h"

namespace {

int64_t steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const std::set<std::string> kProcessorCounters = {"% Processor Time", "% User Time", "% Privileged Time"};
const std::set<std::string> kProcessCounters = {"% Processor Time", "% User Time",  "% Privileged Time",
                                                "Private Bytes",    "Working Set",  "Handle Count",
                                                "Thread Count",     "IO Data Operations/sec",
                                                "IO Data Bytes/sec"};
// Counter name → (/proc/net/snmp field, is a rate).
const std::map<std::string, std::pair<std::string, bool>> kIcmpCounters = {
    {"Messages Sent/sec", {"OutMsgs", true}},     {"Messages Received/sec", {"InMsgs", true}},
    {"Sent Echo/sec", {"OutEchos", true}},        {"Received Echo/sec", {"InEchos", true}},
    {"Sent Timestamp/sec", {"OutTimestamps", true}}, {"Sent Address Mask", {"OutAddrMasks", false}},
};
const std::map<std::string, std::pair<std::string, bool>> kIpCounters = {
    {"Datagrams Sent/sec", {"OutRequests", true}},
    {"Datagrams Received/sec", {"InReceives", true}},
};

// A per-second rate of a counter that grew by `delta` over `micros`.
uint32_t rate(int64_t delta, int64_t micros, int64_t& value) {
    if (micros <= 0 || delta < 0) return PerfStatus::InvalidData;
    value = static_cast<int64_t>(static_cast<__int128>(delta) * 1'000'000 / micros);
    return PerfStatus::Ok;
}

} // namespace

std::string perfStatusText(uint32_t status) {
    std::ostringstream text;
    text << "0x" << std::hex << status;
    return text.str();
}

PerfCounterQuery::PerfCounterQuery(Sources sources) : m_sources(std::move(sources)) {
    if (!m_sources.clockMicros) m_sources.clockMicros = steadyMicros;
    if (m_sources.ticksPerSecond <= 0) m_sources.ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (!m_sources.processFolder) {
        m_sources.processFolder = [root = m_sources.procRoot](const std::string& instance) {
            return findProcessByName(root, instance);
        };
    }
}

uint32_t PerfCounterQuery::open(Sources sources, std::unique_ptr<PerfCounterQuery>& query) {
    struct stat info {};
    if (::stat(sources.procRoot.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        access(sources.procRoot.c_str(), R_OK | X_OK) != 0) {
        return PerfStatus::NoMachine;
    }
    query.reset(new PerfCounterQuery(std::move(sources)));
    return PerfStatus::Ok;
}

uint32_t PerfCounterQuery::addCounter(const std::string& path, std::size_t& handle) {
    if (path.size() < 2 || path[0] != '\\') return PerfStatus::BadPath;
    const auto split = path.find('\\', 1);
    if (split == std::string::npos) return PerfStatus::BadPath;
    std::string object = path.substr(1, split - 1);
    const std::string name = path.substr(split + 1);
    if (object.empty() || name.empty() || name.find('\\') != std::string::npos) return PerfStatus::BadPath;
    std::string instance;
    const auto open = object.find('(');
    if (open != std::string::npos) {
        if (object.back() != ')' || open + 2 > object.size() - 1) return PerfStatus::BadPath;
        instance = object.substr(open + 1, object.size() - open - 2);
        object.resize(open);
    }
    Counter counter{Object::Processor, instance, name};
    if (object == "Processor") {
        if (instance != "_Total") return instance.empty() ? PerfStatus::BadPath : PerfStatus::NoInstance;
        if (!kProcessorCounters.count(name)) return PerfStatus::NoCounter;
    } else if (object == "Process") {
        if (instance.empty()) return PerfStatus::BadPath;
        if (!kProcessCounters.count(name)) return PerfStatus::NoCounter;
        counter.object = Object::Process;
    } else if (object == "ICMP" || object == "IPv4") {
        if (!instance.empty()) return PerfStatus::NoObject;
        counter.object = object == "ICMP" ? Object::Icmp : Object::Ipv4;
        const bool known = counter.object == Object::Icmp
                               ? kIcmpCounters.count(name) != 0
                               : kIpCounters.count(name) != 0 || name == "Datagrams/sec";
        if (!known) return PerfStatus::NoCounter;
    } else {
        return PerfStatus::NoObject;
    }
    handle = m_counters.size();
    m_counters.push_back(std::move(counter));
    return PerfStatus::Ok;
}

PerfCounterQuery::ProcessSnapshot PerfCounterQuery::sampleProcess(const std::string& instance) const {
    ProcessSnapshot sample;
    sample.folder = m_sources.processFolder(instance);
    if (!sample.folder) return sample;
    const std::string& dir = *sample.folder;
    if (const auto stat = readProcText(dir + "/stat")) sample.stat = parseProcessStat(*stat);
    if (const auto status = readProcText(dir + "/status")) {
        if (const auto anon = ProcessCounters::statusValue(*status, "RssAnon")) {
            sample.privateBytes = *anon + ProcessCounters::statusValue(*status, "VmSwap").value_or(0);
        }
        sample.workingSetBytes = ProcessCounters::statusValue(*status, "VmRSS");
    }
    sample.handles = countFolderEntries(dir + "/fd");
    if (const auto io = readProcText(dir + "/io")) sample.io = parseProcessIo(*io);
    return sample;
}

uint32_t PerfCounterQuery::collect() {
    bool wantCpu = false, wantIcmp = false, wantIp = false;
    std::set<std::string> instances;
    for (const Counter& counter : m_counters) {
        wantCpu |= counter.object == Object::Processor;
        wantIcmp |= counter.object == Object::Icmp;
        wantIp |= counter.object == Object::Ipv4;
        if (counter.object == Object::Process) instances.insert(counter.instance);
    }
    Snapshot sample;
    sample.atMicros = m_sources.clockMicros();
    if (wantCpu) {
        if (const auto stat = readProcText(m_sources.procRoot + "/stat")) sample.cpu = parseCpuTotals(*stat);
    }
    if (wantIcmp || wantIp) {
        if (const auto snmp = readProcText(m_sources.procRoot + "/net/snmp")) {
            if (wantIcmp) sample.icmp = parseSnmpCounters(*snmp, "Icmp");
            if (wantIp) sample.ip = parseSnmpCounters(*snmp, "Ip");
        }
    }
    for (const std::string& instance : instances) sample.processes[instance] = sampleProcess(instance);
    m_previous = std::move(m_current);
    m_current = std::move(sample);
    return PerfStatus::Ok;
}

uint32_t PerfCounterQuery::formattedValue(std::size_t handle, int64_t& value) const {
    if (handle >= m_counters.size()) return PerfStatus::NoCounter;
    if (!m_current) return PerfStatus::NoData;
    const Counter& counter = m_counters[handle];
    switch (counter.object) {
    case Object::Processor:
        return processorValue(counter, value);
    case Object::Process:
        return processValue(counter, value);
    case Object::Icmp:
    case Object::Ipv4:
        return snmpValue(counter, value);
    }
    return PerfStatus::NoCounter;
}

uint32_t PerfCounterQuery::processorValue(const Counter& counter, int64_t& value) const {
    if (!m_current->cpu) return PerfStatus::InvalidData;
    if (!m_previous || !m_previous->cpu) return PerfStatus::InvalidData;
    const CpuTimes& now = *m_current->cpu;
    const CpuTimes& before = *m_previous->cpu;
    if (now.total() <= before.total()) return PerfStatus::InvalidData;
    uint64_t part = 0, earlier = 0;
    if (counter.name == "% User Time") {
        part = now.userTime(), earlier = before.userTime();
    } else if (counter.name == "% Privileged Time") {
        part = now.privilegedTime(), earlier = before.privilegedTime();
    } else {
        part = now.busy(), earlier = before.busy();
    }
    if (part < earlier) return PerfStatus::InvalidData;
    value = static_cast<int64_t>(static_cast<__int128>(part - earlier) * 100 / (now.total() - before.total()));
    return PerfStatus::Ok;
}

uint32_t PerfCounterQuery::processValue(const Counter& counter, int64_t& value) const {
    const ProcessSnapshot& now = m_current->processes.at(counter.instance);
    if (!now.folder) return PerfStatus::NoInstance;
    const std::string& name = counter.name;
    auto present = [&value](const std::optional<int64_t>& reading) {
        if (!reading) return PerfStatus::InvalidData;
        value = *reading;
        return PerfStatus::Ok;
    };
    if (name == "Private Bytes") return present(now.privateBytes);
    if (name == "Working Set") return present(now.workingSetBytes);
    if (name == "Handle Count") return present(now.handles);
    if (name == "Thread Count") return present(now.stat ? std::optional<int64_t>(now.stat->threads) : std::nullopt);

    // Rates and shares of processor time: the same process in both samples.
    if (!m_previous) return PerfStatus::InvalidData;
    const auto earlier = m_previous->processes.find(counter.instance);
    if (earlier == m_previous->processes.end()) return PerfStatus::InvalidData;
    const ProcessSnapshot& before = earlier->second;
    if (before.folder != now.folder) return PerfStatus::InvalidData;
    const int64_t wall = m_current->atMicros - m_previous->atMicros;
    if (name == "IO Data Operations/sec" || name == "IO Data Bytes/sec") {
        if (!now.io || !before.io || !now.stat || !before.stat || now.stat->startTicks != before.stat->startTicks) {
            return PerfStatus::InvalidData;
        }
        const bool operations = name == "IO Data Operations/sec";
        const uint64_t a = operations ? now.io->readCalls + now.io->writeCalls : now.io->readBytes + now.io->writeBytes;
        const uint64_t b =
            operations ? before.io->readCalls + before.io->writeCalls : before.io->readBytes + before.io->writeBytes;
        if (a < b) return PerfStatus::InvalidData;
        return rate(static_cast<int64_t>(a - b), wall, value);
    }
    if (!now.stat || !before.stat || now.stat->startTicks != before.stat->startTicks) return PerfStatus::InvalidData;
    uint64_t a = now.stat->userTicks, b = before.stat->userTicks;
    if (name == "% Privileged Time") {
        a = now.stat->systemTicks, b = before.stat->systemTicks;
    } else if (name == "% Processor Time") {
        a += now.stat->systemTicks, b += before.stat->systemTicks;
    }
    if (a < b) return PerfStatus::InvalidData;
    const auto percent = ProcessCounters::cpuPercent(a - b, m_sources.ticksPerSecond, wall);
    if (!percent) return PerfStatus::InvalidData;
    value = *percent;
    return PerfStatus::Ok;
}

uint32_t PerfCounterQuery::snmpValue(const Counter& counter, int64_t& value) const {
    const bool icmp = counter.object == Object::Icmp;
    const auto& now = icmp ? m_current->icmp : m_current->ip;
    if (!now) return PerfStatus::InvalidData;
    auto field = [icmp](const std::map<std::string, int64_t>& counters, const std::string& name) {
        if (name == "Datagrams/sec") {
            const auto in = counters.find("InReceives"), out = counters.find("OutRequests");
            if (in == counters.end() || out == counters.end()) return std::optional<int64_t>();
            return std::optional<int64_t>(in->second + out->second);
        }
        const auto& table = icmp ? kIcmpCounters : kIpCounters;
        const auto found = counters.find(table.at(name).first);
        return found == counters.end() ? std::optional<int64_t>() : std::optional<int64_t>(found->second);
    };
    const auto current = field(*now, counter.name);
    if (!current || *current < 0) return PerfStatus::InvalidData;
    const bool isRate = counter.name == "Datagrams/sec" ||
                        (icmp ? kIcmpCounters : kIpCounters).at(counter.name).second;
    if (!isRate) {
        value = *current;
        return PerfStatus::Ok;
    }
    if (!m_previous) return PerfStatus::InvalidData;
    const auto& then = icmp ? m_previous->icmp : m_previous->ip;
    if (!then) return PerfStatus::InvalidData;
    const auto earlier = field(*then, counter.name);
    if (!earlier || *earlier < 0) return PerfStatus::InvalidData;
    return rate(*current - *earlier, m_current->atMicros - m_previous->atMicros, value);
}
