#include "service/ShellStart.h"

#include "agentlib/shell/Shell.h"
#include "agentlib/shell/ShellText.h"
#include "platform/RegistryStore.h"
#include "service/AgentRegistry.h"
#include "service/KestoAgentService.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>

namespace {

bool onlyHelp(const std::string& commands) {
    if (commands.empty()) return false;  // the interactive shell
    std::istringstream in(commands);
    std::string command;
    bool any = false;
    while (std::getline(in, command, ';')) {
        const std::string word = trimAscii(command);
        if (word.empty() || word == "exit") continue;
        if (word != "help") return false;
        any = true;
    }
    return any;
}

// An installer stores the log folder (possibly empty: no log files); a
// machine without the value has no collector for the shell to work on.
bool collectorConfigured() {
    try {
        return registryStore()->value(kAgentRegistryKey, "log-dir").has_value();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

int runShellWithoutCollector(const std::string& commands) {
    if (onlyHelp(commands)) {
        const Shell table(commands);
        std::fputs(table.helpText().c_str(), stdout);
        std::fflush(stdout);
        return 0;
    }
    std::printf(
        "No collector is installed here (no log-dir stored under %s): the shell works on a collector's\n"
        "configuration. Install one with 'KestoService -install', or point the shell at the one\n"
        "'sh scripts/run.sh' runs, with the folder it prints as 'Collector home:':\n"
        "  KESTO_REGISTRY_ROOT=<collector home>/registry KestoService -shell\n"
        "'KestoService -cmd help' lists the commands.\n",
        registryRoot().c_str());
    std::fflush(stdout);
    return 1;
}

void runDiagnosticShell(const std::string& commands) {
    if (!collectorConfigured()) std::_Exit(runShellWithoutCollector(commands));
    try {
        initAgentLogging();
        runShellSystem(commands);
        awaitAgentSystem();
    } catch (const std::exception& e) {
        std::printf("The shell cannot run: %s\n", e.what());
    }
    std::fflush(stdout);
    std::_Exit(1);
}
