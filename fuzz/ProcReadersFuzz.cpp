// The /proc text readers of the performance counters: whatever a file holds
// (a kernel of another shape, a truncated read), they return a value or
// nothing, never crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ProcReaders.h"
#include "platform/ProcessCounters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)parseCpuTotals(text);
    (void)parseProcessStat(text);
    (void)parseProcessIo(text);
    (void)parseSnmpCounters(text, "Icmp");
    (void)parseSnmpCounters(text, "Ip");
    (void)commandBaseName(text);
    (void)ProcessCounters::statusValue(text, "VmRSS");
    uint64_t user = 0, system = 0;
    (void)ProcessCounters::parseStatTimes(text, user, system);
    return 0;
}
