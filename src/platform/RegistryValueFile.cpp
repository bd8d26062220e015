#include "platform/RegistryValueFile.h"

#include <Poco/String.h>

#include "platform/LineEscape.h"

#include <charconv>
#include <unordered_set>

namespace {

constexpr const char* kHeader = "#kesto-registry v1";

std::string toHex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool fromHex(const std::string& hex, std::string& out) {
    if (hex.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexDigit(hex[i]);
        const int lo = hexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

const char* typeName(RegistryType type) {
    switch (type) {
    case RegistryType::Sz: return "sz";
    case RegistryType::ExpandSz: return "expand_sz";
    case RegistryType::Dword: return "dword";
    case RegistryType::Binary: return "binary";
    }
    return "sz";
}

bool parseLine(const std::string& line, RegistryValue& value) {
    const std::size_t tab1 = line.find('\t');
    if (tab1 == std::string::npos) return false;
    const std::size_t tab2 = line.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) return false;
    const std::string type = line.substr(0, tab1);
    if (!unescapeLineField(line.substr(tab1 + 1, tab2 - tab1 - 1), value.name)) return false;
    const std::string data = line.substr(tab2 + 1);
    value.data.clear();
    value.dword = 0;
    if (type == "sz" || type == "expand_sz") {
        value.type = type == "sz" ? RegistryType::Sz : RegistryType::ExpandSz;
        return unescapeLineField(data, value.data);
    }
    if (type == "dword") {
        value.type = RegistryType::Dword;
        const auto result = std::from_chars(data.data(), data.data() + data.size(), value.dword);
        return result.ec == std::errc() && result.ptr == data.data() + data.size() && !data.empty();
    }
    if (type == "binary") {
        value.type = RegistryType::Binary;
        return fromHex(data, value.data);
    }
    return false;
}

}  // namespace

std::string renderRegistryValues(const std::vector<RegistryValue>& values) {
    std::string out = kHeader;
    out += '\n';
    for (const auto& v : values) {
        out += typeName(v.type);
        out += '\t';
        out += escapeLineField(v.name);
        out += '\t';
        switch (v.type) {
        case RegistryType::Dword: out += std::to_string(v.dword); break;
        case RegistryType::Binary: out += toHex(v.data); break;
        default: out += escapeLineField(v.data); break;
        }
        out += '\n';
    }
    return out;
}

std::vector<RegistryValue> parseRegistryValues(const std::string& text) {
    std::vector<RegistryValue> values;
    std::unordered_set<std::string> seen;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        RegistryValue value;
        if (!parseLine(line, value)) continue;
        // The first of two lines for one name wins, as a reader of the key
        // would have seen it.
        if (seen.insert(Poco::toLower(value.name)).second) values.push_back(std::move(value));
    }
    return values;
}
