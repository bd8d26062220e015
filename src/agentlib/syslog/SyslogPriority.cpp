#include "agentlib/syslog/SyslogPriority.h"

#include <climits>
#include <cstdint>
#include <ostream>

namespace {

// The blanks formatted input skips before an item.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void skipBlanks(std::string_view text, size_t& at) {
    while (at < text.size() && isBlank(text[at])) ++at;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

SyslogPriority parseSyslogPriority(std::string_view payload) {
    size_t at = 0;
    skipBlanks(payload, at);
    if (at >= payload.size() || payload[at] != '<') return {};
    ++at;

    skipBlanks(payload, at);
    bool negative = false;
    if (at < payload.size() && (payload[at] == '+' || payload[at] == '-')) {
        negative = payload[at] == '-';
        ++at;
    }
    if (at >= payload.size() || !isDigit(payload[at])) return {};
    // Accumulated as a magnitude in 64 bits and stopped as soon as it leaves
    // the int range, so a long run of digits cannot overflow.
    int64_t magnitude = 0;
    bool outOfRange = false;
    while (at < payload.size() && isDigit(payload[at])) {
        if (!outOfRange) {
            magnitude = magnitude * 10 + (payload[at] - '0');
            if (magnitude > int64_t(INT_MAX) + 1) outOfRange = true;
        }
        ++at;
    }
    if (outOfRange) return {};
    const int64_t signedValue = negative ? -magnitude : magnitude;
    if (signedValue > INT_MAX) return {};
    if (signedValue < 0) return {};

    skipBlanks(payload, at);
    if (at >= payload.size() || payload[at] != '>') return {};
    return SyslogPriority{int(signedValue)};
}

std::ostream& operator<<(std::ostream& out, SyslogPriority const& priority) {
    return out << "priority=" << priority.value << "; severity=" << priority.severity();
}
