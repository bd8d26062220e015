// A syslog datagram as a device sends it, with a device's severity mask: the
// PRI is read and the device's filter decides. The first byte is the mask,
// the rest the payload.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "agentlib/syslog/SyslogFilter.h"
#include "agentlib/syslog/SyslogPriority.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int mask = data[0];
    const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);

    const SyslogPriority priority = parseSyslogPriority(payload);
    fuzzCheck(priority.value >= -1);
    const int severity = priority.severity();
    fuzzCheck(severity >= -1 && severity <= 7);
    fuzzCheck((priority.value < 0) == (severity < 0));
    if (priority.value >= 0) fuzzCheck(payload.find('<') != std::string_view::npos && payload.find('>') != std::string_view::npos);

    const std::vector<syslog::FilterPtr> filters = {std::make_shared<syslog::SeverityFilter>(mask)};
    const syslog::FilterPtr matched = syslog::firstMatchingFilter(priority, filters);
    const bool dropped = severity >= 0 && ((mask >> severity) & 1) != 0;
    fuzzCheck((matched != nullptr) == dropped);
    return 0;
}
