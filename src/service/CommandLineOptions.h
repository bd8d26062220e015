#pragma once
// The command line read once, left to right: exactly one mode and the
// settings that go into the main registry key before it runs.

#include <optional>
#include <string>
#include <vector>

enum class CommandMode { None, Install, Refresh, Start, Remove, Reset, Agent, Shell, Cmd, Console, SettingsOnly };

struct CommandLineOptions {
    CommandMode mode = CommandMode::None;
    // Each the text of its argument; a later occurrence replaces an earlier one.
    std::optional<std::string> proxyType;
    std::optional<std::string> proxyHost;
    std::optional<std::string> proxyPort;
    std::optional<std::string> proxyUser;
    std::optional<std::string> proxyPass;
    std::optional<std::string> tenant;
    std::optional<std::string> secret;
    std::optional<std::string> email;
    std::optional<std::string> apiKey;
    std::optional<std::string> installDir;
    std::optional<std::string> logDir;
    std::optional<std::string> debug;
    std::optional<std::string> command;
    bool eraseBeforeInstall = false;
    bool removeProxy = false;
};

// The value that asks for a secret at a masked prompt instead of taking it
// from the command line, where every local user can read it.
extern const char* const kAskForValue;

// Parses the arguments after the program name. Acts while parsing as the
// options say: -help prints the usage text and exits 0, -noprompt sets the
// flag at once, -set writes its value; a -tenant that changes the stored one
// asks the re-pointing question (a re-install asks its own, once). Every refusal prints its message (most with the usage text) and
// exits 1.
CommandLineOptions parseCommandLine(const std::vector<std::string>& args);

// Every option's name (without its dash), in the order they are matched.
std::vector<std::string> commandLineOptionNames();

// Whether the text names another tenant than the stored one.
bool isRepointing(const std::string& tenant);

// The message, the usage text, exit 1.
[[noreturn]] void exitWithUsage(const std::string& message);

// "Only one of install, remove, run can be specified", the usage text, exit 1.
[[noreturn]] void exitBadModes();

// Overwrites the values of -secret, -proxypass and -password in the process's
// own argument strings, so that ps and /proc/<pid>/cmdline no longer show them.
void hideSecretArguments(int argc, char** argv);
