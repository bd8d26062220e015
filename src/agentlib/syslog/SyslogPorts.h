#pragma once
// The configured syslog port list ("RavlinCollector.udp-ports"): items split
// at "," and trimmed of surrounding blanks, empty items kept.

#include <optional>
#include <string>
#include <vector>

namespace syslog {

std::vector<std::string> splitPortList(std::string const& text);

// The item read as a decimal int the way the list has always been read
// (a sign allowed, digits up to the first other character); nothing when it
// has no leading number or names no UDP port (1 to 65535).
std::optional<int> portOfItem(std::string const& item);

}  // namespace syslog
