#include "agentlib/cloud/PerformanceStats.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Fields of /proc/<pid>/stat after the command name, which may hold blanks.
std::vector<std::string> statFields(const std::string& text) {
    std::vector<std::string> fields;
    const auto close = text.rfind(')');
    if (close == std::string::npos) return fields;
    std::istringstream in(text.substr(close + 1));
    std::string field;
    while (in >> field) fields.push_back(field);
    return fields;
}

// A "<name>: <n> kB" line of /proc/<pid>/status, in bytes; 0 when absent.
int64_t statusBytes(const std::string& text, const std::string& name) {
    const auto at = text.find("\n" + name + ":");
    if (at == std::string::npos) return 0;
    std::istringstream in(text.substr(at + name.size() + 2));
    int64_t kib = 0;
    in >> kib;
    return kib * 1024;
}

int64_t ticksToMs(const std::string& ticks) {
    static const long perSecond = sysconf(_SC_CLK_TCK);
    try {
        return static_cast<int64_t>(std::stoll(ticks)) * 1000 / (perSecond > 0 ? perSecond : 100);
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace

PerformanceStats::PerformanceStats(std::string procSelf) : m_procSelf(std::move(procSelf)), m_lastReportMs(steadyMs()) {
    const std::vector<std::string> fields = statFields(readAll(m_procSelf + "/stat"));
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    if (fields.size() > 13) {
        m_lastUserMs = ticksToMs(fields[11]);
        m_lastSystemMs = ticksToMs(fields[12]);
    }
}

std::shared_ptr<Message> PerformanceStats::makeReport() {
    auto message = newMessage(0);
    message->ctx.mutable_gate_session()->set_id(0);
    PerformanceReport* report = message->protocol.mutable_v1()->mutable_gate()->mutable_performance();
    const int64_t now = steadyMs();
    report->set_interval_ms(now - m_lastReportMs);
    m_lastReportMs = now;
    const std::vector<std::string> fields = statFields(readAll(m_procSelf + "/stat"));
    if (fields.size() > 17) {
        const int64_t user = ticksToMs(fields[11]);
        const int64_t system = ticksToMs(fields[12]);
        report->set_user_cpu_ms(user - m_lastUserMs);
        report->set_system_cpu_ms(system - m_lastSystemMs);
        m_lastUserMs = user;
        m_lastSystemMs = system;
        try {
            report->set_threads(std::stoll(fields[17]));
        } catch (const std::exception&) {
        }
    }
    const std::string status = "\n" + readAll(m_procSelf + "/status");
    report->set_working_memory(statusBytes(status, "VmRSS"));
    report->set_private_memory(statusBytes(status, "RssAnon") + statusBytes(status, "VmSwap"));
    std::error_code error;
    int64_t fds = 0;
    for (std::filesystem::directory_iterator it(m_procSelf + "/fd", error), end; !error && it != end;
         it.increment(error)) {
        ++fds;
    }
    report->set_fds(fds);
    return message;
}
