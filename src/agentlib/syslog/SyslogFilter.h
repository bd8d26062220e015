#pragma once
// What a device's filters decide about one datagram: a filter that matches
// drops it. Devices hold their filters through shared pointers, in the order
// the cloud's status gave them.

#include <iosfwd>
#include <memory>
#include <vector>

#include "agentlib/syslog/SyslogPriority.h"

namespace syslog {

class Filter {
public:
    virtual ~Filter() = default;
    virtual bool match(SyslogPriority const& priority) const = 0;
    virtual void print(std::ostream& out) const = 0;
};

using FilterPtr = std::shared_ptr<Filter const>;

// Drops the severities whose bit is set in the mask (bit n for severity n).
// A datagram without a PRI has no severity and is never dropped here.
class SeverityFilter : public Filter {
public:
    explicit SeverityFilter(int mask) : m_mask(mask) {}
    bool match(SyslogPriority const& priority) const override;
    // "severity=<mask>".
    void print(std::ostream& out) const override;
    int mask() const { return m_mask; }

private:
    int m_mask;
};

// The first filter, in list order, that matches; empty when none does.
FilterPtr firstMatchingFilter(SyslogPriority const& priority, std::vector<FilterPtr> const& filters);

}  // namespace syslog
