#pragma once
// This process's resource counters from /proc, in the units the cloud's
// performance report expects (the Windows process counters' meanings):
// processor use as a percentage of one processor over the time since the
// previous sample (above 100 when several processors are busy), private
// and resident memory in bytes, open descriptors and threads. A counter that
// cannot be read is left empty.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct ProcessSample {
    std::optional<int64_t> userPercent;
    std::optional<int64_t> systemPercent;
    std::optional<int64_t> privateBytes;     // anonymous resident + swapped out
    std::optional<int64_t> workingSetBytes;  // resident set
    std::optional<int64_t> handleCount;      // open descriptors
    std::optional<int64_t> threadCount;
};

class ProcessCounters {
public:
    // Microseconds of a monotonic clock; injectable for tests.
    using Clock = std::function<int64_t()>;

    // procDir: the process's /proc folder ("/proc/self"). Takes the base sample.
    explicit ProcessCounters(std::string procDir = "/proc/self", Clock clock = {});

    // A sample; the percentages cover the time since the previous one.
    ProcessSample collect();

    // User and system processor ticks from the text of /proc/<pid>/stat.
    static bool parseStatTimes(const std::string& statText, uint64_t& userTicks, uint64_t& systemTicks);
    // A "Name:   <n> kB" (or plain count) line of /proc/<pid>/status, in bytes for kB values.
    static std::optional<int64_t> statusValue(const std::string& statusText, const std::string& name);
    // Ticks over a wall interval as a percentage of one processor, rounded down.
    static std::optional<int64_t> cpuPercent(uint64_t ticks, long ticksPerSecond, int64_t wallMicros);

private:
    std::string m_procDir;
    Clock m_clock;
    long m_ticksPerSecond;
    int64_t m_lastWallMicros = 0;
    std::optional<uint64_t> m_lastUserTicks;
    std::optional<uint64_t> m_lastSystemTicks;
};
