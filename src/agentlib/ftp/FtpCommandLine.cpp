#include "agentlib/ftp/FtpCommandLine.h"

#include <algorithm>
#include <cctype>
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
