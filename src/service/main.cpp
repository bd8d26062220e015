// KestoService: one executable for every role. Run under the agent's or the
// watchdog's installed name without arguments (as a service manager starts
// it) it is that service; otherwise it reads its command line.

#include "service/CommandLine.h"
#include "service/KestoAgentService.h"
#include "service/RegisterAllProps.h"
#include "service/ServiceDescriptor.h"
#include "service/ServiceProcess.h"
#include "service/ShellStart.h"

#include <cstdio>
#include <exception>
#include <string>

namespace {

// The agent's own system on the console (-agent, -shell, -cmd); a missing
// configuration is a message, not an end by an escaping exception.
template <typename Run>
void withAgentService(Run run) {
    try {
        KestoAgentService service(agentDescriptor, watchdogDescriptor);
        run(service);
    } catch (const std::exception& e) {
        std::printf("The agent cannot run: %s\n", e.what());
        std::fflush(stdout);
        std::_Exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The role follows the name the program was started under (argv[0]),
    // never the file a link points at.
    const std::string invoked = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    const ServiceRole role = serviceRoleOf(invoked);
    if (role != ServiceRole::Other && argc <= 1) return runServiceProcess(role);

    ProcessRoles roles;
    roles.runService = [](bool watchdog) {
        return runServiceProcess(watchdog ? ServiceRole::Watchdog : ServiceRole::Agent);
    };
    // The agent's actors, on the console or under the shell, come from the
    // hooks like the service's.
    roles.runAgentConsole = [] {
        registerAllProps();
        withAgentService([](KestoAgentService& service) { service.runConsole(); });
    };
    roles.runShell = [](const std::string& commands) {
        registerAllProps();
        runDiagnosticShell(commands);
    };
    return runCommandLine(argc, argv, roles);
}
