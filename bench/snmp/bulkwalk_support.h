#pragma once
// What the SNMP walk benchmarks share: net-snmp's snmpbulkwalk as the
// reference, and the median of a run's timings.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

// NaN for no values: a benchmark that failed in its first round has none.
inline double median(std::vector<double> values) {
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// snmpbulkwalk of `oid`, output discarded, no MIB files loaded; milliseconds.
inline double bulkwalkMs(int port, int repetitions, const std::string& oid) {
    std::string command = "MIBS= MIBDIRS=/nonexistent snmpbulkwalk -v2c -c public -On -Oq -Cr" +
                          std::to_string(repetitions) + " 127.0.0.1:" + std::to_string(port) + " " + oid +
                          " > /dev/null 2>&1";
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}
