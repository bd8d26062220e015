#pragma once
// What the SNMP walk benchmarks share: net-snmp's snmpbulkwalk as the
// reference, started the way a user's shell would exec it but with no shell
// of its own in the timing; the median of a run's timings is BenchTiming's.

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "../../tests/SpawnedProgram.h"
#include "../support/BenchTiming.h"

// net-snmp's tools without MIB files: loading them would charge the peer
// for parsing text our side never reads.
inline ProgramStreams netSnmpToolStreams() {
    ProgramStreams streams = ProgramStreams::quiet();
    streams.environment = {"MIBS=", "MIBDIRS=/nonexistent"};
    return streams;
}

// snmpbulkwalk of `oid`, output discarded; milliseconds from its start to
// its reaped exit, -1 when it did not start or did not end with status 0.
inline double bulkwalkMs(int port, int repetitions, const std::string& oid) {
    const std::vector<std::string> argv = {"snmpbulkwalk", "-v2c", "-c", "public", "-On", "-Oq",
                                           "-Cr" + std::to_string(repetitions),
                                           "127.0.0.1:" + std::to_string(port), oid};
    const ProgramStreams streams = netSnmpToolStreams();
    const auto start = std::chrono::steady_clock::now();
    if (runProgram(argv, streams) != 0) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// snmpd's count of SNMP messages received so far (snmpInPkts.0), read with
// snmpget; -1 when it could not be read. The read itself counts as one.
inline long snmpdPacketsIn(int port) {
    const std::vector<std::string> argv = {"snmpget", "-v2c", "-c", "public", "-Oqv",
                                           "127.0.0.1:" + std::to_string(port), ".1.3.6.1.2.1.11.1.0"};
    std::string output;
    if (runProgram(argv, netSnmpToolStreams(), &output) != 0) return -1;
    char* end = nullptr;
    const long count = std::strtol(output.c_str(), &end, 10);
    return end == output.c_str() ? -1 : count;
}

// Requests a walk sent, from snmpd's counts read before and after it.
inline double requestsBetween(long before, long after) {
    return before < 0 || after < 0 ? -1 : static_cast<double>(after - before - 1);
}
