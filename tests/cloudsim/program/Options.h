#pragma once
// The test cloud program's command line: what it asks for, or the one line
// that says what is wrong with it.

#include <cstdint>
#include <string>
#include <vector>

#include "cloudsim/lib/CloudSimTypes.h"

namespace cloudsim {

struct ProgramOptions {
    bool help = false;
    bool tls = false;
    uint16_t port = 0; // 0: a free port the kernel picks
    std::string secret;
    bool checkToken = true;
    bool gate = false;
    LoginScript login;
    int answer = 0; // 0: upgrade as checked
    std::string snmpWalk; // "IPv4:port" of an SNMP agent to walk through the collector
    std::string recoveryScript;    // file published as the recovery script (its signature: the file + ".sig")
    std::string machinePingAnswer; // file whose text answers each machine diagnostics upload
};

struct ParsedOptions {
    ProgramOptions options;
    std::string error; // empty when the command line is good
};

ParsedOptions parseProgramOptions(const std::vector<std::string>& args);

// Options and the paths served, for --help.
std::string programHelp();

} // namespace cloudsim
