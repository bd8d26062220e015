#include "agentlib/syslog/SyslogPorts.h"

#include <cctype>
#include <cstdint>

namespace syslog {

namespace {

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::vector<std::string> splitPortList(std::string const& text) {
    std::vector<std::string> items;
    if (text.empty()) return items;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t first = 0;
        while (first < item.size() && isBlank(item[first])) ++first;
        size_t last = item.size();
        while (last > first && isBlank(item[last - 1])) --last;
        items.push_back(item.substr(first, last - first));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return items;
}

std::optional<int> portOfItem(std::string const& item) {
    size_t at = 0;
    while (at < item.size() && isBlank(item[at])) ++at;
    bool negative = false;
    if (at < item.size() && (item[at] == '+' || item[at] == '-')) {
        negative = item[at] == '-';
        ++at;
    }
    if (at >= item.size() || !std::isdigit(static_cast<unsigned char>(item[at]))) return std::nullopt;
    int64_t value = 0;
    while (at < item.size() && std::isdigit(static_cast<unsigned char>(item[at]))) {
        value = value * 10 + (item[at] - '0');
        if (value > 65535) return std::nullopt;
        ++at;
    }
    if (negative || value < 1) return std::nullopt;
    return int(value);
}

}  // namespace syslog
