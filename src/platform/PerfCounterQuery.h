#pragma once
// The stand-in for the Windows performance-counter queries: counters named
// by the Windows paths ("\Processor(_Total)\% User Time",
// "\Process(KestoAgentService)\Working Set", "\ICMP\Messages Sent/sec", …)
// and read from /proc. A query holds counters, takes samples with collect,
// and gives each counter's value as a whole number: percentages and rates
// over the time between the last two samples, sizes and counts from the
// last one. Failures are status codes numbered as the Windows interface
// numbers them, so log lines read the same on both platforms.
//
// Objects and their counters:
//   Processor(_Total)   % Processor Time, % User Time, % Privileged Time (share of all processors)
//   Process(<name>)     % Processor Time, % User Time, % Privileged Time (of one processor, above 100
//                       when several are busy), Private Bytes, Working Set, Handle Count, Thread Count,
//                       IO Data Operations/sec, IO Data Bytes/sec
//   ICMP                Messages Sent/sec, Messages Received/sec, Sent Echo/sec, Received Echo/sec,
//                       Sent Timestamp/sec, Sent Address Mask
//   IPv4                Datagrams Sent/sec, Datagrams Received/sec, Datagrams/sec
// A process instance is found by the base name of its argv[0] at every
// sample; a process that is missing or restarted between two samples has no
// rates for that interval.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ProcReaders.h"

namespace PerfStatus {
constexpr uint32_t Ok = 0;
constexpr uint32_t NoInstance = 0x800007D1;  // the process is not running now
constexpr uint32_t NoData = 0x800007D5;      // no sample taken yet
constexpr uint32_t NoObject = 0xC0000BB8;    // unknown object (or instance of an object that has none)
constexpr uint32_t NoCounter = 0xC0000BB9;   // unknown counter of a known object
constexpr uint32_t NoMachine = 0xC0000BBB;   // the counter source (/proc) cannot be read
constexpr uint32_t BadPath = 0xC0000BC0;     // not of the form \Object(Instance)\Counter
constexpr uint32_t InvalidData = 0xC0000BC6; // no value for the interval (one sample only, no time passed)
} // namespace PerfStatus

// "0x" and the code in lower-case hexadecimal without leading zeros.
std::string perfStatusText(uint32_t status);

class PerfCounterQuery {
public:
    struct Sources {
        std::string procRoot = "/proc";
        // Microseconds of a monotonic clock; empty: the steady clock.
        std::function<int64_t()> clockMicros;
        // The /proc folder of a process instance; empty: findProcessByName
        // under procRoot.
        std::function<std::optional<std::string>(const std::string& instance)> processFolder;
        long ticksPerSecond = 0; // 0: the system's
    };

    // Opens a query; fails (NoMachine) when the source folder cannot be read.
    static uint32_t open(Sources sources, std::unique_ptr<PerfCounterQuery>& query);

    // Adds the counter of `path`; its handle is the number of counters added before.
    uint32_t addCounter(const std::string& path, std::size_t& handle);
    // Takes a sample of every source the counters need.
    uint32_t collect();
    // The counter's value as of the last two samples.
    uint32_t formattedValue(std::size_t handle, int64_t& value) const;

private:
    enum class Object { Processor, Process, Icmp, Ipv4 };
    struct Counter {
        Object object;
        std::string instance;
        std::string name;
    };
    struct ProcessSnapshot {
        std::optional<std::string> folder;
        std::optional<ProcessStat> stat;
        std::optional<int64_t> privateBytes;
        std::optional<int64_t> workingSetBytes;
        std::optional<int64_t> handles;
        std::optional<ProcessIo> io;
    };
    struct Snapshot {
        int64_t atMicros = 0;
        std::optional<CpuTimes> cpu;
        std::optional<std::map<std::string, int64_t>> icmp;
        std::optional<std::map<std::string, int64_t>> ip;
        std::map<std::string, ProcessSnapshot> processes;
    };

    explicit PerfCounterQuery(Sources sources);
    ProcessSnapshot sampleProcess(const std::string& instance) const;
    uint32_t processValue(const Counter& counter, int64_t& value) const;
    uint32_t snmpValue(const Counter& counter, int64_t& value) const;
    uint32_t processorValue(const Counter& counter, int64_t& value) const;

    Sources m_sources;
    std::vector<Counter> m_counters;
    std::optional<Snapshot> m_previous;
    std::optional<Snapshot> m_current;
};
