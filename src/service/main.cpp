// KestoService: one executable for every role. Run under the agent's or the
// watchdog's installed name it is that service.

#include "service/InstalledPaths.h"
#include "service/ServiceProcess.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    // The role follows the name the program was started under (argv[0]),
    // never the file a link points at.
    const std::string invoked = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    const ServiceRole role = serviceRoleOf(invoked);
    if (role != ServiceRole::Other) return runServiceProcess(role);

    // The command line (installer, settings, console, -agent, -shell) is not
    // part of this program yet.
    std::printf("%s: run this program as %s or %s (the command line is not available yet)\n", invoked.c_str(),
                agentExeName().c_str(), watchdogExeName().c_str());
    return 1;
}
