#pragma once
// Readers of the /proc texts the performance counters are made of. Each
// takes the text of one file and gives back what it could read; a line of
// an odd shape, a value that is no number or a table whose header and value
// lines disagree gives an empty result, never a guess.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

// Reads a /proc file (or a fixture standing in for one), at most maxBytes;
// empty when it cannot be opened.
std::optional<std::string> readProcText(const std::string& path, std::size_t maxBytes = 1 << 20);

// How many entries a /proc folder holds (a process's fd folder gives its
// handle count); empty when it cannot be listed.
std::optional<int64_t> countFolderEntries(const std::string& folder);

// The machine-wide processor times of the "cpu" line of /proc/stat, in ticks.
struct CpuTimes {
    uint64_t user = 0;
    uint64_t nice = 0;
    uint64_t system = 0;
    uint64_t idle = 0;
    uint64_t iowait = 0;
    uint64_t irq = 0;
    uint64_t softirq = 0;
    uint64_t steal = 0;

    uint64_t total() const { return user + nice + system + idle + iowait + irq + softirq + steal; }
    uint64_t busy() const { return total() - idle - iowait; }
    uint64_t userTime() const { return user + nice; }
    uint64_t privilegedTime() const { return system + irq + softirq; }
};
std::optional<CpuTimes> parseCpuTotals(const std::string& statText);

// The fields of /proc/<pid>/stat that the counters use.
struct ProcessStat {
    uint64_t userTicks = 0;
    uint64_t systemTicks = 0;
    int64_t threads = 0;
    uint64_t startTicks = 0; // since boot: tells a restarted process from the old one
};
std::optional<ProcessStat> parseProcessStat(const std::string& statText);

// The read and write counts of /proc/<pid>/io.
struct ProcessIo {
    uint64_t readCalls = 0;  // syscr
    uint64_t writeCalls = 0; // syscw
    uint64_t readBytes = 0;  // rchar
    uint64_t writeBytes = 0; // wchar
};
std::optional<ProcessIo> parseProcessIo(const std::string& ioText);

// One protocol's counters of /proc/net/snmp ("Icmp", "Ip", …): the header
// line of names and the value line after it, by name.
std::optional<std::map<std::string, int64_t>> parseSnmpCounters(const std::string& snmpText,
                                                                const std::string& protocol);

// The base name of argv[0] in the NUL-separated text of /proc/<pid>/cmdline.
std::string commandBaseName(const std::string& cmdlineText);

// The /proc folder ("<procRoot>/<pid>") of the process whose argv[0] has this
// base name; of several, the one that started first. Not by the kernel's
// short name (cut to 15 characters) nor by the executable's path (which
// names the release binary, not the service's link).
std::optional<std::string> findProcessByName(const std::string& procRoot, const std::string& baseName);
