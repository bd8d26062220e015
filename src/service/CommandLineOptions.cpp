#include "service/CommandLineOptions.h"

#include "agentlib/core/Fatal.h"
#include "service/AgentRegistry.h"
#include "service/ConsoleInput.h"
#include "service/InstalledPaths.h"
#include "service/TenantDomain.h"
#include "service/UsageText.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

const char* const kAskForValue = "-";

namespace {

enum class Option {
    Install, Refresh, Start, Remove, Stop, Agent, Shell, Reset, RemoveProxy, Cmd, Proxy, Host, Port, ProxyUser,
    ProxyPass, Tenant, Secret, User, Password, Dir, LogDir, Debug, Set, Test, Help, Console, NoPrompt,
};

struct OptionRow {
    const char* name;
    Option option;
    bool takesValue;
};

// In the order names are matched; the first match wins.
const OptionRow kOptions[] = {
    {"install", Option::Install, false},     {"refresh", Option::Refresh, false},
    {"start", Option::Start, false},         {"remove", Option::Remove, false},
    {"stop", Option::Stop, false},           {"agent", Option::Agent, false},
    {"shell", Option::Shell, false},         {"reset", Option::Reset, false},
    {"removeproxy", Option::RemoveProxy, false},
    {"cmd", Option::Cmd, true},              {"proxy", Option::Proxy, true},
    {"host", Option::Host, true},            {"port", Option::Port, true},
    {"proxyuser", Option::ProxyUser, true},  {"proxypass", Option::ProxyPass, true},
    {"tenant", Option::Tenant, true},        {"secret", Option::Secret, true},
    {"user", Option::User, true},            {"password", Option::Password, true},
    {"dir", Option::Dir, true},              {"logdir", Option::LogDir, true},
    {"debug", Option::Debug, true},          {"set", Option::Set, false},
    {"test", Option::Test, false},           {"help", Option::Help, false},
    {"console", Option::Console, false},     {"noprompt", Option::NoPrompt, false},
};

const OptionRow* findOption(const std::string& argument) {
    if (argument.empty() || (argument[0] != '-' && argument[0] != '/')) return nullptr;
    const char* name = argument.c_str() + 1;
    for (const OptionRow& row : kOptions) {
        if (::strcasecmp(row.name, name) == 0) return &row;
    }
    return nullptr;
}

void setMode(CommandLineOptions& options, CommandMode mode) {
    if (options.mode != CommandMode::None) exitBadModes();
    options.mode = mode;
}

// A signed 32-bit decimal with leading blanks and a sign; conversion stops at
// the first non-digit. Nothing when there is no leading number or it does not
// fit.
std::optional<int32_t> leadingInt32(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

void writeRawSetting(const std::string& name, const std::string& value) {
    const auto number = leadingInt32(value);
    if (number) {
        setRegistryDwordOrExit(name, *number);
    } else {
        setRegistryStringOrExit(name, value);
    }
}

void askBeforeRepointing(const std::string& tenant) {
    if (!isRepointing(tenant)) return;
    std::printf(
        "\nWarning! Re-pointing a collector to a different tenant will require a\n"
        "user with permission on that new tenant to approve this collector.\n"
        "You may also experience a few minutes of interruption to your Kesto\n"
        "monitoring (including Flowdex, if enabled).\n\n");
    if (!isYes(promptYesNo("Continue configuration changes (y/n) [default: n]?", "y"))) {
        fatal(1, "Canceled: configuration will remain the same\n");
    }
    std::printf("Applying configuration...\n");
}

std::optional<std::string>* valueSlot(CommandLineOptions& options, Option option) {
    switch (option) {
    case Option::Cmd: return &options.command;
    case Option::Proxy: return &options.proxyType;
    case Option::Host: return &options.proxyHost;
    case Option::Port: return &options.proxyPort;
    case Option::ProxyUser: return &options.proxyUser;
    case Option::ProxyPass: return &options.proxyPass;
    case Option::Tenant: return &options.tenant;
    case Option::Secret: return &options.secret;
    case Option::User: return &options.email;
    case Option::Password: return &options.apiKey;
    case Option::Dir: return &options.installDir;
    case Option::LogDir: return &options.logDir;
    case Option::Debug: return &options.debug;
    default: return nullptr;
    }
}

}  // namespace

void exitWithUsage(const std::string& message) {
    std::fputs(message.c_str(), stdout);
    printUsage();
    fatal(1, "%s", "");
}

void exitBadModes() {
    exitWithUsage("Only one of install, remove, run can be specified");
}

CommandLineOptions parseCommandLine(const std::vector<std::string>& args) {
    CommandLineOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const OptionRow* row = findOption(args[i]);
        if (row == nullptr) exitWithUsage("Unknown argument: " + args[i] + "\n");
        if (row->takesValue) {
            if (i + 1 >= args.size()) exitWithUsage("No argument specified for -" + std::string(row->name) + "\n");
            const std::string value = args[++i];
            if (row->option == Option::Cmd) setMode(options, CommandMode::Cmd);
            *valueSlot(options, row->option) = value;
            continue;
        }
        switch (row->option) {
        case Option::Install:
            setMode(options, CommandMode::Install);
            options.eraseBeforeInstall = true;
            break;
        case Option::Refresh: setMode(options, CommandMode::Refresh); break;
        case Option::Start: setMode(options, CommandMode::Start); break;
        case Option::Remove:
        case Option::Stop: setMode(options, CommandMode::Remove); break;
        case Option::Agent: setMode(options, CommandMode::Agent); break;
        case Option::Shell: setMode(options, CommandMode::Shell); break;
        case Option::Reset: setMode(options, CommandMode::Reset); break;
        case Option::RemoveProxy: options.removeProxy = true; break;
        case Option::Set:
            if (i + 2 >= args.size()) exitWithUsage("-set requires two arguments\n");
            writeRawSetting(args[i + 1], args[i + 2]);
            i += 2;
            if (options.mode == CommandMode::None) options.mode = CommandMode::SettingsOnly;
            break;
        case Option::Test:
            options.tenant = testTenantUrl();
            options.secret = testTenantSecret();
            break;
        case Option::Help:
            printUsage();
            fatal(0, "%s", "");
        case Option::Console: options.mode = CommandMode::Console; break;
        case Option::NoPrompt: setNoPrompt(true); break;
        default: break;
        }
    }
    // A re-install asks once, its own question saying the tenant changes.
    const bool reinstall =
        (options.mode == CommandMode::Install || options.mode == CommandMode::Refresh) && isInstalled();
    if (options.tenant && !reinstall) askBeforeRepointing(*options.tenant);
    return options;
}

bool isRepointing(const std::string& tenant) {
    const std::string stored = getRegistryString("tenant-url");
    return !stored.empty() && tenantUrlFromText(tenant) != stored;
}

std::vector<std::string> commandLineOptionNames() {
    std::vector<std::string> names;
    for (const OptionRow& row : kOptions) names.emplace_back(row.name);
    return names;
}

void hideSecretArguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const OptionRow* row = findOption(argv[i]);
        if (row == nullptr) return;
        if (row->option == Option::Set) i += 2;
        if (!row->takesValue || i + 1 >= argc) continue;
        ++i;
        const bool secret =
            row->option == Option::Secret || row->option == Option::ProxyPass || row->option == Option::Password;
        if (secret && std::strcmp(argv[i], kAskForValue) != 0) std::memset(argv[i], 'x', std::strlen(argv[i]));
    }
}
