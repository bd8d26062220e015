#include "agentlib/actor/SystemStats.h"

#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/Message.h"
#include "agentlib/core/Log.h"

namespace {

std::mutex g_currentLock;
std::shared_ptr<SystemStats> g_current;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

uint64_t hundredNanos(const timeval& time) {
    return static_cast<uint64_t>(time.tv_sec) * 10'000'000ULL + static_cast<uint64_t>(time.tv_usec) * 10ULL;
}

// Seconds between 1601-01-01 and 1970-01-01: the origin of the wall-time count.
constexpr uint64_t kEpochDifferenceSeconds = 11'644'473'600ULL;

uint64_t wallTimeCount() {
    auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    auto hundreds = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(sinceEpoch);
    return static_cast<uint64_t>(hundreds.count()) + kEpochDifferenceSeconds * 10'000'000ULL;
}

// The architecture and processor-type codes of the statistics line, as the
// operators' tools know them from the Windows agent.
void processorCodes(int& architecture, int& type) {
    utsname name{};
    std::string machine = uname(&name) == 0 ? name.machine : "";
    if (machine == "x86_64") {
        architecture = 9;
        type = 8664;
    } else if (machine == "aarch64" || machine == "arm64") {
        architecture = 12;
        type = 0;
    } else if (machine.rfind("arm", 0) == 0) {
        architecture = 5;
        type = 0;
    } else if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") {
        architecture = 0;
        type = 586;
    } else {
        architecture = 0xffff;
        type = 0;
    }
}

}  // namespace

SystemStats::SystemStats(std::string procRoot) : m_procRoot(std::move(procRoot)) {
    Values values;
    sampleMemory(values);
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    values.numProcessors = processors > 0 ? static_cast<int32_t>(processors) : 1;
    sampleCpu(values);
    std::lock_guard<std::mutex> guard(m_lock);
    m_values = values;
}

bool SystemStats::parseCpuLine(const std::string& statText, uint64_t& total, uint64_t& idle) {
    std::istringstream lines(statText);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("cpu ", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        uint64_t value = 0;
        uint64_t sum = 0;
        uint64_t idleSum = 0;
        int index = 0;
        // user nice system idle iowait irq softirq steal; guest time is
        // already inside user and nice.
        while (index < 8 && fields >> value) {
            sum += value;
            if (index == 3 || index == 4) idleSum += value;
            ++index;
        }
        if (index < 4) return false;
        total = sum;
        idle = idleSum;
        return true;
    }
    return false;
}

uint64_t SystemStats::meminfoBytes(const std::string& text, const std::string& name) {
    const std::string label = name + ":";
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, label.size(), label) != 0) continue;
        std::istringstream fields(line.substr(label.size()));
        uint64_t value = 0;
        std::string unit;
        if (!(fields >> value)) return 0;
        fields >> unit;
        return unit == "kB" ? value * 1024 : value;
    }
    return 0;
}

void SystemStats::sampleCpu(Values& values) {
    uint64_t total = 0;
    uint64_t idle = 0;
    if (parseCpuLine(readFile(m_procRoot + "/stat"), total, idle)) {
        const uint64_t totalDelta = total - m_lastTotalTicks;
        const uint64_t idleDelta = idle - m_lastIdleTicks;
        if (m_lastTotalTicks != 0 && total > m_lastTotalTicks && idleDelta <= totalDelta) {
            values.cpuTotal = 100.0 * static_cast<double>(totalDelta - idleDelta) / static_cast<double>(totalDelta);
        }
        m_lastTotalTicks = total;
        m_lastIdleTicks = idle;
    }
    values.lastCPU = wallTimeCount();
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0) {
        values.lastSysCPU = hundredNanos(usage.ru_stime);
        values.lastUserCPU = hundredNanos(usage.ru_utime);
    }
}

void SystemStats::sampleMemory(Values& values) {
    const std::string meminfo = readFile(m_procRoot + "/meminfo");
    values.totalPhysMem = meminfoBytes(meminfo, "MemTotal");
    const uint64_t available = meminfoBytes(meminfo, "MemAvailable");
    values.physMemUsed = values.totalPhysMem > available ? values.totalPhysMem - available : 0;
    values.totalVirtualMem = meminfoBytes(meminfo, "CommitLimit");
    values.virtualMemUsed = meminfoBytes(meminfo, "Committed_AS");
    // Same "Name:   123 kB" lines as meminfo.
    const std::string status = readFile(m_procRoot + "/self/status");
    values.virtualMemUsedByMe = meminfoBytes(status, "RssAnon") + meminfoBytes(status, "VmSwap");
    values.physMemUsedByMe = meminfoBytes(status, "VmRSS");
}

void SystemStats::update() {
    Values values = this->values();
    sampleCpu(values);
    sampleMemory(values);
    values.m_numActors = static_cast<int32_t>(ActorCell::cellCount());
    if (values.m_numActors > values.m_numActorsHiWatermark) values.m_numActorsHiWatermark = values.m_numActors;
    values.m_numMsg = Message::liveCount();
    if (values.m_numMsg > values.m_numMsgHiWatermark) values.m_numMsgHiWatermark = values.m_numMsg;
    std::lock_guard<std::mutex> guard(m_lock);
    m_values = values;
}

SystemStats::Values SystemStats::values() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_values;
}

std::string SystemStats::toString() const {
    const Values v = values();
    int architecture = 0;
    int type = 0;
    processorCodes(architecture, type);
    std::ostringstream line;
    line << "Processor arch=" << architecture << "; Processor type=" << type << "; m_numActors=" << v.m_numActors
         << "; m_numActorsHiWatermark=" << v.m_numActorsHiWatermark << "; m_numMsg=" << v.m_numMsg
         << "; m_numMsgHiWatermark=" << v.m_numMsgHiWatermark << "; numProcessors=" << v.numProcessors
         << "; cpuTotal=" << v.cpuTotal << "; lastCPU=" << v.lastCPU << "; lastSysCPU=" << v.lastSysCPU
         << "; lastUserCPU=" << v.lastUserCPU << "; totalVirtualMem=" << v.totalVirtualMem
         << "; virtualMemUsed=" << v.virtualMemUsed << "; totalPhysMem=" << v.totalPhysMem
         << "; physMemUsed=" << v.physMemUsed << "; virtualMemUsedByMe=" << v.virtualMemUsedByMe
         << "; physMemUsedByMe=" << v.physMemUsedByMe;
    return line.str();
}

std::shared_ptr<SystemStats> SystemStats::current() {
    std::lock_guard<std::mutex> guard(g_currentLock);
    return g_current;
}

void SystemStats::setCurrent(std::shared_ptr<SystemStats> stats) {
    // Readers on other threads keep the record they took until they are done.
    std::shared_ptr<SystemStats> previous;
    std::lock_guard<std::mutex> guard(g_currentLock);
    previous = std::move(g_current);
    g_current = std::move(stats);
}

void logPerformanceStats() {
    try {
        if (logLevel() < 6) return;
        std::shared_ptr<SystemStats> stats = SystemStats::current();
        log(6, stats ? stats->toString() : std::string("No system statistics in this process"));
    } catch (...) {
        // Called where something already went wrong; it must not add a failure.
    }
}
