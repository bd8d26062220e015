#include "platform/ProcessCounters.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/ProcReaders.h"

namespace {

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int64_t monotonicMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

ProcessCounters::ProcessCounters(std::string procDir, Clock clock)
    : m_procDir(std::move(procDir)),
      m_clock(clock ? std::move(clock) : Clock(monotonicMicros)),
      m_ticksPerSecond(sysconf(_SC_CLK_TCK)) {
    collect();
}

bool ProcessCounters::parseStatTimes(const std::string& statText, uint64_t& userTicks, uint64_t& systemTicks) {
    // The command name is in parentheses and may itself hold blanks and
    // parentheses: fields are counted from the last ')'.
    const auto close = statText.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::istringstream fields(statText.substr(close + 1));
    std::vector<std::string> tokens;
    for (std::string token; fields >> token && tokens.size() < 13;) {
        tokens.push_back(token);
    }
    // Field 3 (state) is tokens[0]; utime and stime are fields 14 and 15.
    if (tokens.size() < 13) {
        return false;
    }
    try {
        size_t used = 0;
        userTicks = std::stoull(tokens[11], &used);
        if (used != tokens[11].size()) {
            return false;
        }
        systemTicks = std::stoull(tokens[12], &used);
        return used == tokens[12].size();
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<int64_t> ProcessCounters::statusValue(const std::string& statusText, const std::string& name) {
    std::istringstream lines(statusText);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, name.size() + 1, name + ":") != 0) {
            continue;
        }
        std::istringstream fields(line.substr(name.size() + 1));
        int64_t value = 0;
        std::string unit;
        if (!(fields >> value) || value < 0) {
            return std::nullopt;
        }
        fields >> unit;
        return unit == "kB" ? value * 1024 : value;
    }
    return std::nullopt;
}

std::optional<int64_t> ProcessCounters::cpuPercent(uint64_t ticks, long ticksPerSecond, int64_t wallMicros) {
    if (ticksPerSecond <= 0 || wallMicros <= 0) {
        return std::nullopt;
    }
    // ticks * 100 / (ticksPerSecond * wall seconds), in integers.
    const auto numerator = static_cast<__int128>(ticks) * 100 * 1'000'000;
    const auto denominator = static_cast<__int128>(ticksPerSecond) * wallMicros;
    return static_cast<int64_t>(numerator / denominator);
}

ProcessSample ProcessCounters::collect() {
    ProcessSample sample;
    const int64_t now = m_clock();
    const int64_t wall = now - m_lastWallMicros;
    m_lastWallMicros = now;

    uint64_t user = 0, system = 0;
    if (parseStatTimes(readText(m_procDir + "/stat"), user, system)) {
        if (m_lastUserTicks && m_lastSystemTicks && user >= *m_lastUserTicks && system >= *m_lastSystemTicks) {
            sample.userPercent = cpuPercent(user - *m_lastUserTicks, m_ticksPerSecond, wall);
            sample.systemPercent = cpuPercent(system - *m_lastSystemTicks, m_ticksPerSecond, wall);
        }
        m_lastUserTicks = user;
        m_lastSystemTicks = system;
    } else {
        m_lastUserTicks.reset();
        m_lastSystemTicks.reset();
    }

    const std::string status = readText(m_procDir + "/status");
    const auto anon = statusValue(status, "RssAnon");
    if (anon) {
        sample.privateBytes = *anon + statusValue(status, "VmSwap").value_or(0);
    }
    sample.workingSetBytes = statusValue(status, "VmRSS");
    sample.threadCount = statusValue(status, "Threads");
    sample.handleCount = countFolderEntries(m_procDir + "/fd");
    return sample;
}
