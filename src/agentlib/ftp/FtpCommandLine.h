#pragma once
// The control connection's command lines: a reader over a fixed buffer of
// 292 usable bytes (NUL, CR and LF end a line; empty lines vanish; a line of
// 292 characters or more is refused once and skipped through its end), and
// the parser that splits a line into its command word and argument.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

class FtpLineReader {
public:
    static constexpr size_t kCapacity = 292;
    static constexpr size_t kMaxLine = kCapacity - 1;

    enum class Scan {
        Line,      // `line` holds the next command line
        NeedMore,  // nothing complete: receive into freeSpace()
        TooLong,   // a line reached kCapacity characters; it is being skipped
    };

    Scan next(std::string& line);
    // Where received bytes go, and how many fit.
    char* freeSpace() { return m_buffer.data() + m_length; }
    size_t freeLength() const { return kCapacity - m_length; }
    void received(size_t count) { m_length += count; }

private:
    static bool endOfLine(char c) { return c == '\0' || c == '\r' || c == '\n'; }
    void drop(size_t count);

    std::array<char, kCapacity> m_buffer{};
    size_t m_length = 0;
    bool m_skipping = false;
};

// The command words, numbered as the server's dispatch knows them.
enum class FtpCommand {
    Unknown = -1,
    QUIT, USER, PASS, NOOP, ALLO, SITE, HELP, SYST, STRU, MODE,
    TYPE, CLNT, PORT, PASV, LIST, NLST, CWD, XCWD, FEAT, MDTM,
    PWD, XPWD, CDUP, XCUP, STAT, ABOR, REST, RETR, STOR, APPE,
    STOU, SIZE, DELE, RNFR, RNTO, MKD, XMKD, RMD, XRMD, OPTS,
};

struct ParsedCommand {
    FtpCommand command = FtpCommand::Unknown;
    bool hasArgument = false;
    // Everything after the first blank, further blanks and case kept.
    std::string argument;
};

// Only the word is upper-cased; it must then match a word exactly.
ParsedCommand parseCommand(const std::string& line);

// PORT's "h1,h2,h3,h4,p1,p2": the address in host order and the port. Each
// field may have blanks and a '+' before its digits, and text may follow
// the last one; nothing when a field is missing or above 255, or the address
// or the port is 0.
struct FtpPortArgument {
    uint32_t address = 0;
    uint16_t port = 0;
};
std::optional<FtpPortArgument> parsePortArgument(const std::string& text);

// REST's marker as atoi reads it (blanks, a sign, digits, anything after;
// 0 without digits), held to the 32-bit range instead of overflowing.
int32_t parseRestMarker(const std::string& text);
