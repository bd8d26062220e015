#include "agentlib/terminal/TelnetInput.h"

namespace {
constexpr unsigned char kIac = 255;
constexpr unsigned char kCr = 13;
constexpr unsigned char kLf = 10;
constexpr unsigned char kDel = 127;
}  // namespace

void TelnetInput::echo(const char* bytes, size_t length) {
    if (m_echoOn) m_echo.append(bytes, length);
}

void TelnetInput::lineEnd(std::vector<Action>& actions) {
    m_echo.append("\r\n");
    actions.push_back({Action::ECHO, std::move(m_echo)});
    m_echo.clear();
    if (!m_overflow) {
        m_line.push_back('\n');
        actions.push_back({Action::LINE, std::move(m_line)});
    }
    m_line.clear();
    m_overflow = false;
}

void TelnetInput::dataByte(unsigned char byte, std::vector<Action>& actions) {
    switch (byte) {
        case kCr:
            lineEnd(actions);
            m_state = kCr;
            return;
        case kLf:
            lineEnd(actions);
            m_state = 0;
            return;
        case kDel:
            if (!m_line.empty() && !m_overflow) m_line.pop_back();
            echo("\b \b", 3);
            m_state = 0;
            return;
        case kIac:
            m_state = kIac;
            return;
        default: {
            m_state = 0;
            if (m_overflow) return;
            if (m_line.size() >= kMaxLine) {
                m_overflow = true;
                m_line.clear();
                m_echo.push_back('\a');
                return;
            }
            const char c = static_cast<char>(byte);
            m_line.push_back(c);
            echo(&c, 1);
            return;
        }
    }
}

std::vector<TelnetInput::Action> TelnetInput::feed(const char* data, size_t length) {
    std::vector<Action> actions;
    for (size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        if (m_state == kIac) {
            if (byte == kIac) {
                m_state = 0;
                // IAC IAC is the data byte 255.
                if (m_overflow) continue;
                if (m_line.size() >= kMaxLine) {
                    m_overflow = true;
                    m_line.clear();
                    m_echo.push_back('\a');
                    continue;
                }
                m_line.push_back(static_cast<char>(kIac));
                const char c = static_cast<char>(kIac);
                echo(&c, 1);
            } else if (byte >= 250) {
                m_state = byte;
            } else {
                m_state = 0;
            }
        } else if (m_state >= 250) {
            m_state = 0;
        } else if (m_state == kCr) {
            if (byte == 0 || byte == kLf) {
                m_state = 0;
            } else {
                dataByte(byte, actions);
            }
        } else {
            dataByte(byte, actions);
        }
    }
    if (!m_echo.empty()) {
        actions.push_back({Action::ECHO, std::move(m_echo)});
        m_echo.clear();
    }
    return actions;
}
