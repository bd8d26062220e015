#pragma once
// Process-wide statistics kept by the debug actor: machine and process
// memory, processor use, live actors and messages with their high-water
// marks. Linux reads /proc; the fields keep the units of the statistics line
// the cloud and operators know (bytes, percent, 100-ns time counts).
//
// Only the debug actor samples; any thread may render the line, and sees one
// whole sample.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class SystemStats {
public:
    // The values of one sample.
    struct Values {
        uint64_t totalVirtualMem = 0;     // commit limit
        uint64_t virtualMemUsed = 0;      // committed
        uint64_t totalPhysMem = 0;
        uint64_t physMemUsed = 0;         // total − available
        uint64_t virtualMemUsedByMe = 0;  // private bytes: anonymous resident + swapped
        uint64_t physMemUsedByMe = 0;     // resident set
        double cpuTotal = 0;              // all processors, percent since the previous sample
        int32_t numProcessors = 0;
        uint64_t lastCPU = 0;             // wall time of the last processor sample, 100 ns since 1601
        uint64_t lastSysCPU = 0;          // this process's kernel time, 100 ns
        uint64_t lastUserCPU = 0;         // this process's user time, 100 ns
        int32_t m_numMsg = 0;
        int32_t m_numMsgHiWatermark = 0;
        int32_t m_numActors = 0;
        int32_t m_numActorsHiWatermark = 0;
    };

    // procRoot: where /proc is (tests give a folder of their own). Takes the
    // first memory and processor samples; the processor percentage is 0
    // until the next.
    explicit SystemStats(std::string procRoot = "/proc");

    // A processor sample, a memory sample, then the live actor and message
    // counts, raising their high-water marks.
    void update();

    Values values() const;
    // "Processor arch=…; Processor type=…; m_numActors=…; …; physMemUsedByMe=…".
    std::string toString() const;

    // The process's record; empty in processes without a debug actor.
    static std::shared_ptr<SystemStats> current();
    static void setCurrent(std::shared_ptr<SystemStats> stats);

    // The aggregate "cpu" line of /proc/stat: all ticks and the idle ones
    // (idle + iowait). False when the text holds no such line.
    static bool parseCpuLine(const std::string& statText, uint64_t& total, uint64_t& idle);
    // A "<name>: <n> kB" line of /proc/meminfo, in bytes; 0 when absent.
    static uint64_t meminfoBytes(const std::string& meminfoText, const std::string& name);

private:
    void sampleCpu(Values& values);
    void sampleMemory(Values& values);

    std::string m_procRoot;
    uint64_t m_lastTotalTicks = 0;
    uint64_t m_lastIdleTicks = 0;
    mutable std::mutex m_lock;
    Values m_values;
};

// Logs the statistics line at level 6 when the level admits it; reads the
// record as it is. Without a record it logs that there is none; it never
// throws.
void logPerformanceStats();
