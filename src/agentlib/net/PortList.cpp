#include "agentlib/net/PortList.h"

#include <cctype>

namespace {

bool isPortListBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool isPortListDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::vector<std::string> splitPortList(std::string const& text) {
    std::vector<std::string> items;
    if (text.empty()) return items;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        const size_t end = comma == std::string::npos ? text.size() : comma;
        size_t first = start;
        while (first < end && isPortListBlank(text[first])) ++first;
        size_t last = end;
        while (last > first && isPortListBlank(text[last - 1])) --last;
        items.push_back(text.substr(first, last - first));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return items;
}

std::optional<uint16_t> portOfItem(std::string const& item) {
    size_t at = 0;
    while (at < item.size() && isPortListBlank(item[at])) ++at;
    bool negative = false;
    if (at < item.size() && (item[at] == '+' || item[at] == '-')) {
        negative = item[at] == '-';
        ++at;
    }
    if (at >= item.size() || !isPortListDigit(item[at])) return std::nullopt;
    uint32_t value = 0;
    for (; at < item.size() && isPortListDigit(item[at]); ++at) {
        value = value * 10 + uint32_t(item[at] - '0');
        if (value > 65535) return std::nullopt;
    }
    if (negative || value == 0) return std::nullopt;
    return static_cast<uint16_t>(value);
}
