// The portable packet capture (tcpdump) and connection list (netstat):
// the programs are found on the search path, run with an argument vector,
// write straight to the shell's console, and are waited for.

#include <regex>

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>

#include "agentlib/actor/Dispatcher.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/ProcessLaunch.h"
#include "agentlib/shell/Shell.h"
#include "agentlib/shell/ShellOptions.h"
#include "agentlib/shell/ShellText.h"

namespace {

void runAndWait(const std::string& program, const std::vector<std::string>& args) {
    Poco::ProcessHandle handle = launchProcess(program, args, nullptr, nullptr, nullptr);
    BlockingSection blocking;
    handle.wait();
}

// Prints the refusal of one option; false when the option is refused.
bool acceptedOption(const ShellOption& option) {
    switch (option.kind) {
        case ShellOption::MissingValue:
            logPlain(std::string("Missing argument for -") + option.letter);
            return false;
        case ShellOption::Unknown:
            logPlain(std::string("Invalid argument -") + option.letter);
            return false;
        case ShellOption::Ok:
            return true;
    }
    return false;
}

void cleanCaptures() {
    std::string folder = getConfigStringOr("log-dir");
    if (folder.empty()) folder = ".";
    const std::regex captures("\\.pcap$");
    for (Poco::DirectoryIterator it(folder), end; it != end; ++it) {
        if (!std::regex_search(it.name(), captures)) continue;
        logPlain("removing " + it.name());
        try {
            Poco::File(it.path()).remove();
        } catch (const Poco::Exception&) {
            // Left for the next clean.
        }
    }
    logPlain("Clean complete");
}

}  // namespace

bool Shell::pcap(const ShellWords& words) {
    if (words.size() < 2) {
        logPlain("Usage: pcap start [-c num_packets] [-t num_seconds] | clean");
        return false;
    }
    if (words[1] == "clean") {
        if (words.size() > 2) logPlain("Ignoring other args");
        cleanCaptures();
        return false;
    }
    if (words[1] != "start") {
        logPlain("Usage: pcap start [-c num_packets] [-t num_seconds]|clean");
        return false;
    }
    if (words.size() >= 7) {
        logPlain("Too many args for pcap. Usage: pcap start [-c num_packets] [-t num_seconds]");
        return false;
    }
    std::vector<std::string> args = {"-X", "-v"};
    std::string description;
    if (words.size() == 2) {
        args.insert(args.end(), {"-G", "60", "-W", "1"});
        description = "60 seconds";
    } else {
        const ShellOptionList read =
            readShellOptions(std::vector<std::string>(words.begin() + 2, words.end()), "+c:t:");
        for (const ShellOption& option : read.options) {
            if (!acceptedOption(option)) return false;
            if (!beginsWithInt32(option.value)) {
                logPlain("Invalid value \"" + option.value + "\" for -" + option.letter);
                return false;
            }
            if (option.letter == 'c') {
                args.insert(args.end(), {"-c", option.value});
            } else {
                args.insert(args.end(), {"-G", option.value, "-W", "1"});
            }
            if (!description.empty()) description += " or ";
            description += option.value + (option.letter == 'c' ? " packets" : " seconds");
        }
        if (!read.operands.empty()) {
            logPlain("Unexpected argument found: " + read.operands.front());
            return false;
        }
    }
    const std::string name = "pcap-" + utcStamp() + ".pcap";
    const std::string folder = getConfigStringOr("log-dir");
    const std::string path = folder.empty() ? name : folder + "/" + name;
    // tcpdump's own choice of interface unless the setting names one.
    const std::string interface = getConfigStringOr("Shell.pcap-interface");
    if (!interface.empty()) args.insert(args.end(), {"-i", interface});
    args.insert(args.end(), {"-w", path});
    Poco::ProcessHandle handle = launchProcess("tcpdump", args, nullptr, nullptr, nullptr);
    logPlain("Started capture for " + description + ", putting result in " + path);
    BlockingSection blocking;
    handle.wait();
    return false;
}

bool Shell::netstat(const ShellWords& words) {
    if (words.size() >= 8) {
        logPlain("Too many args for netstat. Usage: netstat [-a] [-A <protocol_type>] [-e] [-n]");
        return false;
    }
    if (words.size() == 1) {
        logPlain("No arguments entered... running netstat with default verbose mode.");
        runAndWait("netstat", {"-v"});
        return false;
    }
    std::vector<std::string> args = {"-v"};
    const ShellOptionList read = readShellOptions(std::vector<std::string>(words.begin() + 1, words.end()), "aA:en");
    for (const ShellOption& option : read.options) {
        if (!acceptedOption(option)) return false;
        args.push_back(std::string("-") + option.letter);
        if (option.letter == 'A') args.push_back(option.value);
    }
    if (!read.operands.empty()) {
        logPlain("Unexpected argument found: " + read.operands.front());
        return false;
    }
    runAndWait("netstat", args);
    logPlain("Finished running netstat.");
    return false;
}
