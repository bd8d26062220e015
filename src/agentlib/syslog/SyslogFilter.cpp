#include "agentlib/syslog/SyslogFilter.h"

#include <ostream>

namespace syslog {

bool SeverityFilter::match(SyslogPriority const& priority) const {
    const int severity = priority.severity();
    if (severity < 0) return false;
    return (m_mask >> severity) & 1;
}

void SeverityFilter::print(std::ostream& out) const { out << "severity=" << m_mask; }

FilterPtr firstMatchingFilter(SyslogPriority const& priority, std::vector<FilterPtr> const& filters) {
    for (const FilterPtr& filter : filters) {
        if (filter && filter->match(priority)) return filter;
    }
    return {};
}

}  // namespace syslog
