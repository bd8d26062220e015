#pragma once
// What the SNMP walk benchmarks share: net-snmp's snmpbulkwalk as the
// reference; the median of a run's timings is BenchTiming's.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "../support/BenchTiming.h"

// snmpbulkwalk of `oid`, output discarded, no MIB files loaded; milliseconds.
inline double bulkwalkMs(int port, int repetitions, const std::string& oid) {
    std::string command = "MIBS= MIBDIRS=/nonexistent snmpbulkwalk -v2c -c public -On -Oq -Cr" +
                          std::to_string(repetitions) + " 127.0.0.1:" + std::to_string(port) + " " + oid +
                          " > /dev/null 2>&1";
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// snmpd's count of SNMP messages received so far (snmpInPkts.0), read with
// snmpget; -1 when it could not be read. The read itself counts as one.
inline long snmpdPacketsIn(int port) {
    std::string command = "MIBS= MIBDIRS=/nonexistent snmpget -v2c -c public -Oqv 127.0.0.1:" + std::to_string(port) +
                          " .1.3.6.1.2.1.11.1.0 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    long count = -1;
    if (std::fscanf(pipe, "%ld", &count) != 1) count = -1;
    pclose(pipe);
    return count;
}

// Requests a walk sent, from snmpd's counts read before and after it.
inline double requestsBetween(long before, long after) {
    return before < 0 || after < 0 ? -1 : static_cast<double>(after - before - 1);
}
