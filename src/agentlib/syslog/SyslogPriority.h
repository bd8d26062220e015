#pragma once
// The PRI of a syslog datagram ("<34>..."), the one part of the payload the
// collector reads: its low three bits are the severity the device filters
// test. Everything after the closing bracket is forwarded untouched.

#include <iosfwd>
#include <string_view>

struct SyslogPriority {
    // -1 when the datagram has no readable PRI.
    int value = -1;

    // The low three bits, or -1 without a value. The facility is not used.
    int severity() const { return value < 0 ? -1 : value % 8; }
};

// Reads "<", a decimal int (sign allowed, blanks before each item skipped,
// outside the int range fails), which must be 0 or more, then ">". Nothing
// after the ">" is looked at and there is no upper bound ("<999>" is 999).
// Any failure gives -1. Reads at most the bytes it needs: never beyond the
// payload, never a copy.
SyslogPriority parseSyslogPriority(std::string_view payload);

// "priority=<value>; severity=<severity>".
std::ostream& operator<<(std::ostream& out, SyslogPriority const& priority);
