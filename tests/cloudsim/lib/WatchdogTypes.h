#pragma once
// What the test cloud serves the collector's watchdog and what it records of
// it: the recovery script published for download, and the machine
// diagnostics uploads with the settings each answer carries.

#include <cstddef>
#include <string>
#include <vector>

namespace cloudsim {

struct MachinePingRecord {
    std::size_t connection = 0;
    std::string agentId;   // from the path
    std::string document;  // the JSON body as received
    bool tokenValid = false;
};

struct WatchdogLedger {
    // The recovery script download: published or not, its bytes and detached signature.
    bool recoveryPublished = false;
    std::string recoveryScript;
    std::string recoverySignature;
    // The settings every machine-diagnostics upload is answered with.
    std::string machinePingAnswer;

    std::vector<std::string> recoveryFetches; // paths asked for, script and signature alike
    std::vector<MachinePingRecord> machinePings;
};

} // namespace cloudsim
