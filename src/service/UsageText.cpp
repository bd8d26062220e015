#include "service/UsageText.h"

#include "agentlib/core/StorageMemFile.h"

#include <cstdio>

std::string buildVersion() {
    try {
        StorageMemFile buildInfo("buildinfo");
        return buildInfo.getString("build-version");
    } catch (const std::exception&) {
        return std::string();
    }
}

std::string usageText() {
    return "Kesto agent service (version " + buildVersion() + ")\n"
           "Parameters:\n"
           " -install          to install and start the service; starts afresh: a new identity to approve.\n"
           " -refresh          like install, but keeps the stored configuration and identity.\n"
           " -start            to start the service, with the stored configuration and identity.\n"
           " -stop             to stop the service (same as -remove; the configuration stays).\n"
           " -agent            run the agent directly, rather than as a service.\n"
           " -proxy type       type of authentication to connect to the proxy. Supported types: none, basic\n"
           " -host ip          address of the proxy.\n"
           " -port port        port used to access the proxy.\n"
           " -proxyuser user   username for proxy authentication, required if proxy type is basic.\n"
           " -proxypass pass   password for proxy authentication, required if proxy type is basic.\n"
           " -tenant domain    set Kesto tenant domain.\n"
           " -secret secret    set Kesto tenant secret.\n"
           " -user email       look up agent secret using given user.\n"
           " -password pass    look up agent secret using given password.\n"
           " -debug on|off     turn extra logging on or off.\n"
           " -set name value   store a setting (a number as a number, else as text).\n"
           " -test             use the test tenant and its secret (the settings\n"
           "                   WindowsService.test-tenant-url and -secret).\n"
           " -dir directory    set directory for installed files.\n"
           " -logdir directory set directory for log files.\n"
           "                   (default: install directory)\n"
           " -remove           uninstalls the kesto service\n"
           " -reset            like remove, but also erase stored configuration.\n"
           " -removeproxy      removes proxy configuration\n"
           " -console          run agent info console.\n"
           " -shell            run agent diagnostic shell.\n"
           " -cmd command      run agent diagnostic shell, execute specified command (or more separated by "
           "semicolon), then exit the shell.\n"
           " -noprompt         run without asking for input or confirmation.\n"
           " -help             display this message.\n";
}

void printUsage() {
    std::fputs(usageText().c_str(), stdout);
    std::fflush(stdout);
}
