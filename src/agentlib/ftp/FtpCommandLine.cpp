#include "agentlib/ftp/FtpCommandLine.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

namespace {

constexpr const char* kWords[] = {
    "QUIT", "USER", "PASS", "NOOP", "ALLO", "SITE", "HELP", "SYST", "STRU", "MODE",
    "TYPE", "CLNT", "PORT", "PASV", "LIST", "NLST", "CWD",  "XCWD", "FEAT", "MDTM",
    "PWD",  "XPWD", "CDUP", "XCUP", "STAT", "ABOR", "REST", "RETR", "STOR", "APPE",
    "STOU", "SIZE", "DELE", "RNFR", "RNTO", "MKD",  "XMKD", "RMD",  "XRMD", "OPTS",
};

}  // namespace

void FtpLineReader::drop(size_t count) {
    std::memmove(m_buffer.data(), m_buffer.data() + count, m_length - count);
    m_length -= count;
}

FtpLineReader::Scan FtpLineReader::next(std::string& line) {
    for (;;) {
        if (m_skipping) {
            const char* end = std::find_if(m_buffer.data(), m_buffer.data() + m_length, endOfLine);
            if (end == m_buffer.data() + m_length) {
                m_length = 0;
                return Scan::NeedMore;
            }
            drop(static_cast<size_t>(end - m_buffer.data()) + 1);
            m_skipping = false;
            continue;
        }
        size_t start = 0;
        while (start < m_length && endOfLine(m_buffer[start])) ++start;
        if (start > 0) drop(start);
        const char* begin = m_buffer.data();
        const char* end = std::find_if(begin, begin + m_length, endOfLine);
        if (end != begin + m_length) {
            line.assign(begin, end);
            drop(static_cast<size_t>(end - begin) + 1);
            return Scan::Line;
        }
        if (m_length >= kCapacity) {
            m_length = 0;
            m_skipping = true;
            return Scan::TooLong;
        }
        return Scan::NeedMore;
    }
}

ParsedCommand parseCommand(const std::string& line) {
    ParsedCommand parsed;
    const size_t blank = line.find(' ');
    std::string word = line.substr(0, blank);
    if (blank != std::string::npos) {
        parsed.hasArgument = true;
        parsed.argument = line.substr(blank + 1);
    }
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (size_t i = 0; i < std::size(kWords); ++i) {
        if (word == kWords[i]) {
            parsed.command = static_cast<FtpCommand>(i);
            break;
        }
    }
    return parsed;
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::optional<FtpPortArgument> parsePortArgument(const std::string& text) {
    uint32_t fields[6] = {};
    size_t at = 0;
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != ',') return std::nullopt;
            ++at;
        }
        while (at < text.size() && isBlank(text[at])) ++at;
        if (at < text.size() && text[at] == '+') ++at;
        const size_t digits = at;
        uint32_t value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + static_cast<uint32_t>(text[at] - '0');
            if (value > 255) return std::nullopt;
            ++at;
        }
        if (at == digits) return std::nullopt;
        fields[i] = value;
    }
    FtpPortArgument port;
    port.address = (fields[0] << 24) | (fields[1] << 16) | (fields[2] << 8) | fields[3];
    port.port = static_cast<uint16_t>(fields[4] * 256 + fields[5]);
    if (port.address == 0 || port.port == 0) return std::nullopt;
    return port;
}

int32_t parseRestMarker(const std::string& text) {
    size_t at = 0;
    while (at < text.size() && isBlank(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    int64_t value = 0;
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        value = std::min<int64_t>(value * 10 + (text[at] - '0'), limit);
        ++at;
    }
    return static_cast<int32_t>(negative ? -value : value);
}
