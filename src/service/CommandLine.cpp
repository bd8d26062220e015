#include "service/CommandLine.h"

#include "agentlib/core/Fatal.h"
#include "agentlib/actor/InitPlatform.h"
#include "agentlib/core/PlatformInfo.h"
#include "agentlib/net/NetworkSecurity.h"
#include "platform/ServiceManager.h"
#include "service/AgentRegistry.h"
#include "service/CommandLineOptions.h"
#include "service/ConsoleInput.h"
#include "service/InstallJournal.h"
#include "service/InstalledPaths.h"
#include "service/Installer.h"
#include "service/ServiceConsole.h"
#include "service/ServiceInstall.h"
#include "service/ServiceDescriptor.h"
#include "service/TenantAnswer.h"
#include "service/TenantDomain.h"
#include "service/UsageText.h"

#include <Poco/String.h>

#include <cerrno>
#include <cstdio>
#include <strings.h>

namespace {

void settingsOnlyUnlessModeSet(CommandLineOptions& options) {
    if (options.mode == CommandMode::None) options.mode = CommandMode::SettingsOnly;
}

// "-" in place of a secret asks for it at a masked prompt.
std::string askedIfDash(const std::string& value, const char* prompt) {
    return value == kAskForValue ? promptLine(prompt, true) : value;
}

void applyProxy(CommandLineOptions& options) {
    settingsOnlyUnlessModeSet(options);
    const std::string type = Poco::toLower(*options.proxyType);
    setRegistryStringOrExit("proxy-type", type);
    if (!options.proxyHost) exitWithUsage("-host not specified with for configured proxy\n");
    setRegistryStringOrExit("proxy-host", *options.proxyHost);
    if (!options.proxyPort) exitWithUsage("-port not specified with for configured proxy\n");
    setRegistryStringOrExit("proxy-port", *options.proxyPort);
    if (type == "none") return;
    if (type != "basic") fatal(1, "Unsupported authentication type defined for proxy. Supported types: none, basic.\n");
    if (!options.proxyUser) exitWithUsage("-proxyuser not specified with proxy type basic\n");
    setRegistryStringOrExit("proxy-user", *options.proxyUser);
    if (!options.proxyPass) exitWithUsage("-proxypass not specified with proxy type basic\n");
    setRegistryStringOrExit("proxy-pass", askedIfDash(*options.proxyPass, "Please enter the password to connect to the proxy:"));
}

void applySettings(CommandLineOptions& options) {
    if (options.removeProxy) {
        settingsOnlyUnlessModeSet(options);
        for (const char* name : {"proxy-type", "proxy-host", "proxy-port", "proxy-user", "proxy-pass"}) {
            deleteRegistryValue(name);
        }
    }
    if (options.mode == CommandMode::Install || options.mode == CommandMode::Refresh) {
        prepareInstall(options.eraseBeforeInstall, options.tenant && isRepointing(*options.tenant));
    }
    if (options.debug) {
        settingsOnlyUnlessModeSet(options);
        int value = -1;
        if (::strcasecmp(options.debug->c_str(), "on") == 0) value = 1;
        if (::strcasecmp(options.debug->c_str(), "off") == 0) value = 0;
        if (value < 0) {
            exitWithUsage("Unknown -debug argument " + *options.debug);
        }
        setRegistryDwordOrExit("debug", value);
    }
    if (options.proxyType) {
        applyProxy(options);
    } else if (options.proxyHost || options.proxyPort || options.proxyUser || options.proxyPass) {
        exitWithUsage("-proxy not specified\n");
    }
    if (options.tenant) {
        settingsOnlyUnlessModeSet(options);
        if (!normalizeTenantUrl(*options.tenant)) fatal(1, "%s", "");
    }
    if (options.secret) {
        settingsOnlyUnlessModeSet(options);
        const std::string secret = askedIfDash(*options.secret, "Please enter your Kesto tenant secret:");
        setRegistryStringOrExit("tenant-secret", secret);
    }
    if (options.installDir) {
        settingsOnlyUnlessModeSet(options);
        setPathSetting("install-dir", options.installDir, std::string());
    }
    if (options.logDir) {
        settingsOnlyUnlessModeSet(options);
        setPathSetting("log-dir", options.logDir, std::string());
    }
}

// The services are gone; the files are not, and the operator should not
// have to find out which stay and how much room they take.
void sayWhatStays(bool reset, const std::string& installDir, const std::string& logDir) {
    if (!reset) {
        std::printf(
            "The stored configuration stays: 'KestoService -start' brings the services back with the same "
            "identity; 'KestoService -reset' erases it.\n");
    }
    if (installDir.empty()) return;
    std::printf(
        "The install folder %s stays, with both executables, the logs and the disk reserve for upgrades "
        "(about 100 MiB); remove it with: rm -r %s\n",
        installDir.c_str(), installDir.c_str());
    if (!logDir.empty() && logDir != installDir) {
        std::printf("The log folder %s stays too; remove it with: rm -r %s\n", logDir.c_str(), logDir.c_str());
    }
}

bool isInstallMode(CommandMode mode) {
    return mode == CommandMode::Install || mode == CommandMode::Refresh || mode == CommandMode::Start;
}

}  // namespace

int runCommandLine(int argc, char** argv, const ProcessRoles& roles) {
    // Prompts end without a line break: nothing may wait in a buffer.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::vector<std::string> args(argv + 1, argv + argc);
    hideSecretArguments(argc, argv);
    CommandLineOptions options = parseCommandLine(args);

    if (options.mode != CommandMode::Console && !isElevated()) fatal(1, "You must be an administrator to do that\n");
    // A failed installation leaves nothing half done: folders, executables,
    // services and the stored configuration go back to how they were.
    if (isInstallMode(options.mode)) InstallJournal::begin();
    applySettings(options);

    const bool watchdog = serviceRoleOf(modulePath()) == ServiceRole::Watchdog;
    // Provisioning talks TLS to the tenant.
    setNetworkSecurityInit(initNetworkSecurity);
    initPlatform();

    switch (options.mode) {
    case CommandMode::None:
        // A service run: it says itself why it could not run (not started by
        // a service manager) and ends with status 1 then.
        printUsage();
        return roles.runService ? roles.runService(watchdog) : 1;
    case CommandMode::Install:
    case CommandMode::Refresh:
        installFiles(options.logDir);
        configureAndStartServices(options.email, options.apiKey);
        break;
    case CommandMode::Start: configureAndStartServices(options.email, options.apiKey); break;
    case CommandMode::Remove:
    case CommandMode::Reset: {
        const bool agent = isServiceActive(agentDescriptor);
        const bool watchdogActive = isServiceActive(watchdogDescriptor);
        const std::string installDir = getRegistryString("install-dir");
        const std::string logDir = getRegistryString("log-dir");
        uninstallServices();
        if (options.mode == CommandMode::Reset) resetRegistry();
        if (!agent && !watchdogActive && options.mode == CommandMode::Remove) {
            fatal(1, "The Kesto service is not currently installed.\n");
        }
        sayWhatStays(options.mode == CommandMode::Reset, installDir, logDir);
        break;
    }
    case CommandMode::Agent:
        if (roles.runAgentConsole) roles.runAgentConsole();
        break;
    case CommandMode::Shell:
    case CommandMode::Cmd:
        if (roles.runShell) roles.runShell(options.command.value_or(std::string()));
        break;
    case CommandMode::Console: runServiceConsole(); break;
    case CommandMode::SettingsOnly: break;
    }
    InstallJournal::commit();
    // Installed for good; whether the tenant takes the collector is its own
    // answer, which the operator sees here rather than in a log.
    if (isInstallMode(options.mode)) return awaitFirstTenantAnswer(tenantAnswerWait());
    return 0;
}
