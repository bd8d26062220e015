#include "agentlib/health/PerformanceStatsImpl.h"

#include <chrono>

#include "agentlib/core/Log.h"

namespace {

// The instance of the agent's process, as the cloud's counters name it. The
// counters come from this process's own folder whatever its executable is
// called: the agent may run from a console or under another name.
const std::string kAgentInstance = "Process(KestoAgentService)";

int64_t steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void setField(PerformanceReport& report, const std::string& label, int64_t value) {
    if (label == "usr%") {
        report.set_user_cpu_ms(value);
    } else if (label == "sys%") {
        report.set_system_cpu_ms(value);
    } else if (label == "privsz") {
        report.set_private_memory(value);
    } else if (label == "wssz") {
        report.set_working_memory(value);
    } else if (label == "handles") {
        report.set_fds(value);
    } else if (label == "threads") {
        report.set_threads(value);
    }
}

} // namespace

PerfCounterQuery::Sources PerformanceStatsImpl::ownProcess() {
    PerfCounterQuery::Sources sources;
    sources.processFolder = [](const std::string&) { return std::optional<std::string>("/proc/self"); };
    return sources;
}

PerformanceStatsImpl::PerformanceStatsImpl(PerfCounterQuery::Sources sources) : m_report(0) {
    m_report.ctx.mutable_gate_session()->set_id(0);
    m_clockMicros = sources.clockMicros ? sources.clockMicros : std::function<int64_t()>(steadyMicros);
    sources.clockMicros = m_clockMicros;
    m_lastReport = m_clockMicros();
    const uint32_t status = PerfCounterQuery::open(std::move(sources), m_query);
    if (status != PerfStatus::Ok) {
        log(4, "PdhOpenQuery: " + perfStatusText(status));
        m_query.reset();
        return;
    }
    addCounter(kAgentInstance, "% User Time", "usr%");
    addCounter(kAgentInstance, "% Privileged Time", "sys%");
    addCounter(kAgentInstance, "Private Bytes", "privsz");
    addCounter(kAgentInstance, "Working Set", "wssz");
    addCounter(kAgentInstance, "Handle Count", "handles");
    addCounter(kAgentInstance, "Thread Count", "threads");
    collect();
}

void PerformanceStatsImpl::addCounter(const std::string& objectInstance, const std::string& counter,
                                      const std::string& label) {
    const std::string path = "\\" + objectInstance + "\\" + counter;
    std::size_t handle = 0;
    const uint32_t status = m_query->addCounter(path, handle);
    if (status != PerfStatus::Ok) {
        if (logLevel() >= 7) log(7, "PdhAddCounter (" + path + ")");
        return;
    }
    m_counters.emplace_back(handle, label);
}

void PerformanceStatsImpl::collect() {
    if (!m_query) return;
    const uint32_t status = m_query->collect();
    if (status != PerfStatus::Ok && logLevel() >= 7) log(7, "PdhCollectQueryData: " + perfStatusText(status));
    PerformanceReport* report = m_report.protocol.mutable_v1()->mutable_gate()->mutable_performance();
    for (const auto& [handle, label] : m_counters) {
        int64_t value = 0;
        const uint32_t result = m_query->formattedValue(handle, value);
        if (result != PerfStatus::Ok) {
            if (logLevel() >= 7) log(7, "PdhGetFormattedCounterValue (" + label + "): " + perfStatusText(result));
            continue;
        }
        setField(*report, label, value);
    }
}

std::shared_ptr<Message const> PerformanceStatsImpl::makeReport() {
    const int64_t now = m_clockMicros();
    m_report.protocol.mutable_v1()->mutable_gate()->mutable_performance()->set_interval_ms((now - m_lastReport) / 1000);
    m_lastReport = now;
    collect();
    auto message = newMessage(0);
    message->ctx.mutable_gate_session()->set_id(0);
    // The report moves into the message; the holder starts the next one empty.
    message->protocol.Swap(&m_report.protocol);
    return message;
}
