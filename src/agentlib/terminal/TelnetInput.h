#pragma once
// The Telnet debug connection's input parser: strips Telnet commands
// without negotiating anything, edits the line being typed (DEL), and turns
// CR, CR LF, CR NUL and LF into line ends. What it decides comes out as an
// ordered list of actions: bytes to echo to the client, and complete lines
// (ending in LF) for the shell.
//
// A line is held to kMaxLine bytes: a longer one is discarded whole (the
// client hears a BEL once) up to its line end, so its tail never reaches
// the shell as a command of its own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class TelnetInput {
public:
    static constexpr size_t kMaxLine = 4096;

    struct Action {
        enum Kind { ECHO, LINE } kind;
        std::string bytes;
    };

    // Parses one received block; the echo gathered since the last line end
    // closes the list.
    std::vector<Action> feed(const char* data, size_t length);

    // While off, typed bytes are not echoed (a password); line ends still are.
    void setEcho(bool on) { m_echoOn = on; }

    uint8_t state() const { return m_state; }
    const std::string& pendingLine() const { return m_line; }

private:
    void dataByte(unsigned char byte, std::vector<Action>& actions);
    void lineEnd(std::vector<Action>& actions);
    void echo(const char* bytes, size_t length);

    // 0 data, 13 after CR, 250 to 254 skip one byte, 255 after IAC.
    uint8_t m_state = 0;
    std::string m_line;
    std::string m_echo;
    bool m_echoOn = true;
    bool m_overflow = false;
};
