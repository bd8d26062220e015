#include "agentlib/shell/Shell.h"

#include <cstdio>
#include <iostream>
#include <sstream>

#include <unistd.h>

#include "agentlib/actor/Dispatcher.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/ProcessExit.h"
#include "agentlib/net/Selecter.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/schemas/DebugString.h"
#include "agentlib/shell/ShellText.h"

const char* const Shell::kCommandTimeoutName = "CommandTimeout";

namespace {

// A line longer than this is refused whole: the shell's input may come
// from a remote session (the Telnet debug shell, the cloud).
constexpr std::size_t kMaxLineLength = 65536;
// The time one -cmd command may wait for its replies before the shell goes
// on with the next one.
constexpr int32_t kDefaultCommandTimeoutMs = 300000;

enum class LineRead { Line, TooLong, End };

// Up to a line feed, keeping at most kMaxLineLength characters.
LineRead readLine(std::istream& in, std::string& line) {
    line.clear();
    bool tooLong = false;
    bool any = false;
    for (;;) {
        const int c = in.get();
        if (c == std::char_traits<char>::eof()) {
            if (!any) return LineRead::End;
            break;
        }
        any = true;
        if (c == '\n') break;
        if (line.size() < kMaxLineLength) {
            line.push_back(static_cast<char>(c));
        } else {
            tooLong = true;
        }
    }
    return tooLong ? LineRead::TooLong : LineRead::Line;
}

}  // namespace

Shell::Shell(std::string commandText)
    : m_commandText(std::move(commandText)), m_logFolder(getConfigStringOr("log-dir")) {
    registerCommands();
}

Shell::~Shell() = default;

Props Shell::props(const std::string& commandText) {
    return Props([commandText]() -> Actor* { return new Shell(commandText); });
}

void Shell::addCommand(ShellCommand command) {
    std::string name = command.name;
    m_commands.insert_or_assign(std::move(name), std::move(command));
}

void Shell::registerCommands() {
    auto local = [this](std::string name, std::optional<std::string> args, std::string help,
                        bool (Shell::*handler)(const ShellWords&)) {
        addCommand(ShellCommand{std::move(name), std::move(args), std::move(help),
                                [this, handler](const ShellWords& words) { return (this->*handler)(words); },
                                nullptr});
    };
    auto waiting = [this](std::string name, std::optional<std::string> args, std::string help,
                          bool (Shell::*handler)(const ShellWords&), bool (Shell::*printer)(const MessagePtr&)) {
        addCommand(ShellCommand{std::move(name), std::move(args), std::move(help),
                                [this, handler](const ShellWords& words) { return (this->*handler)(words); },
                                [this, printer](const MessagePtr& message) { return (this->*printer)(message); }});
    };
    local("actors", std::nullopt, "display actor table", &Shell::actors);
    local("interfaces", std::nullopt, "list known network interfaces", &Shell::interfaces);
    waiting("http", "<url>", "attempt to retrieve the given http url", &Shell::http, &Shell::printHttp);
    waiting("httpPost", "<url> <postData>", "attempt to retrieve the given http url", &Shell::httpPost,
            &Shell::printHttp);
    waiting("ping", "[-c <repeat count>] <address>", "send ICMP ping", &Shell::ping, &Shell::printPing);
    waiting("scan", "<address> <subnet mask>", "scan hosts on subnet", &Shell::scan, &Shell::printScan);
    waiting("portOpen", "<address> <port>", "determine if port is open", &Shell::portOpen, &Shell::printPortOpen);
    waiting("portScan", "<address> <port> [port...]", "determine which ports are open in the given set",
            &Shell::portScan, &Shell::printPortScan);
    waiting("smbScan", "<address>", "query windows system properties", &Shell::smbScan, &Shell::printHttp);
    waiting("ssh", "<address> <user> <password> <command>", "execute given command on host via ssh", &Shell::ssh,
            &Shell::printSsh);
    waiting("snmpcred", "[community <community-string>] [user <username>] [auth <proto> <pass>] [priv <proto> <pass>]",
            "set snmp credentials", &Shell::snmpCred, &Shell::printSnmp);
    waiting("snmpsettings", "[maxreps <repetitions>]", "set snmp get bulk max repetitions", &Shell::snmpSettings,
            &Shell::printSnmp);
    waiting("snmpget", "[-ascii] <address> [oid...]", "snmp get request for given oids [default: sysDescr.0]",
            &Shell::snmpGet, &Shell::printSnmp);
    waiting("snmpgetnext", "[-ascii] <address> [oid...]", "snmp get-next request for given oids [default: sysDescr]",
            &Shell::snmpGetNext, &Shell::printSnmp);
    waiting("snmpgetbulk", "[-ascii] <address> [oid...]", "snmp get-bulk request for given oids [default: sysDescr]",
            &Shell::snmpGetBulk, &Shell::printSnmp);
    waiting("snmpwalk", "[-ascii] <address> [oid]", "walk snmp subtree with given prefix [default: System]",
            &Shell::snmpWalk, &Shell::printSnmp);
    local("showconf", "[regexp]", "display configuration parameters matching regexp (all if no regexp)",
          &Shell::showConfig);
    local("setconf", "<key> [value]", "set a configuration parameter", &Shell::setConfig);
    local("more", "<file> [regexp]", "page through a file in the log directory", &Shell::more);
    local("tail", "<file> [regexp]", "show the last few lines of a file in the log directory", &Shell::tail);
    local("pcap", "start [-c num_packets] [-t num_seconds]|clean",
          "perform a packet capture for specified number of packets or seconds", &Shell::pcap);
    local("netstat", "[-a] [-A <protocol_type>] [-e] [-n]",
          "print network connections or specify the specfic network protocol and only print those connections",
          &Shell::netstat);
    local("copylogs", std::nullopt, "zip the current set of logs and copy to s3", &Shell::copyLogs);
    local("debug", "[on|off]", "turn debug-level logging on or off", &Shell::debugCommand);
    local("trace", "[on|off]", "turn trace-level logging on or off", &Shell::traceCommand);
    local("log", "[on|off]", "turn logging to file on or off", &Shell::logCommand);
    local("help", std::nullopt, "displays this help message", &Shell::help);
    addCommand(ShellCommand{"exit", std::nullopt, "leave this shell", nullptr, nullptr});
}

void Shell::preStart() {
    Selecter::installGlobal();
    if (config().getString("com.kesto.agent.behavior") == "simulated") {
        m_snmpWorker = actorOf(ActorProps::domainSnmpWorker(), "DomainSnmpWorker");
    } else {
        m_snmpWorker = actorOf(ActorProps::globalSnmpWorker(), "SnmpWorker");
    }
    resetSnmpCredentials();
    m_snmpSettings.set_maxrepetitions(2);
    if (cmdMode()) {
        std::string text;
        for (char c : m_commandText) {
            if (c == ';') {
                text += "\r\n";
            } else {
                text.push_back(c);
            }
        }
        text += "\r\nexit";
        m_ownInput = std::make_unique<std::istringstream>(text);
        m_input = m_ownInput.get();
    } else {
        m_input = &std::cin;
        logPlain("Kesto Collector diagnostic shell (version " + config().getString("build-version") + ")");
        logPlain("Type 'help' for a list of commands, 'exit' to exit");
    }
    readLoop();
}

void Shell::readLoop() {
    for (;;) {
        ShellResponseHandler handler = repl();
        if (handler) {
            waitForReply(handler);
            return;
        }
    }
}

void Shell::waitForReply(const ShellResponseHandler& handler) {
    m_pending = handler;
    m_timeoutTick.reset();
    if (!cmdMode()) return;
    // A command whose reply never comes must not hold a cloud command (or a
    // script) for ever: it is given up and the next one runs.
    m_timeoutTick = std::make_shared<SingletonMessage>(kCommandTimeoutName);
    tellAfter(self(), m_timeoutTick, getConfigIntOr("Shell.cmd-timeout-ms", kDefaultCommandTimeoutMs), self());
}

ShellResponseHandler Shell::repl() {
    std::string raw;
    LineRead read;
    {
        BlockingSection blocking;
        if (!cmdMode()) std::cout << "kesto> " << std::flush;
        read = readLine(*m_input, raw);
    }
    if (read == LineRead::End) exitShell();
    if (read == LineRead::TooLong) {
        logPlain("Error: line longer than " + std::to_string(kMaxLineLength) + " characters ignored");
        return nullptr;
    }
    const std::string line = trimAscii(raw);
    if (line.empty()) return nullptr;
    if (cmdMode()) logPlain("kesto> " + maskedCommandLine(line));
    const ShellWords words = splitWords(line);
    if (words.empty()) return nullptr;
    if (words[0] == "exit") exitShell();
    const auto found = m_commands.find(words[0]);
    if (found == m_commands.end() || !found->second.request) {
        logPlain("Unknown command: " + words[0]);
        logPlain("Type 'help' for a list of commands");
        commandFailed();
        return nullptr;
    }
    logShell("USER COMMAND: " + maskedCommandLine(line));
    // A copy: the handler may replace rows of the table.
    const ShellCommand command = found->second;
    if (command.request(words)) return command.response;
    return nullptr;
}

void Shell::receive(std::shared_ptr<Message const> const& message) {
    if (logLevel() > 6) log(7, "<- " + nameOf(sender()) + " " + shortDebugString(message->protocol, 0));
    if (m_timeoutTick && message == m_timeoutTick) {
        m_timeoutTick.reset();
        if (m_pending) {
            m_pending = nullptr;
            char limit[32];
            std::snprintf(limit, sizeof limit, "%.1f s",
                          getConfigIntOr("Shell.cmd-timeout-ms", kDefaultCommandTimeoutMs) / 1000.0);
            logPlain(std::string("command timed out: no answer within ") + limit);
            commandFailed();
            readLoop();
        }
        return;
    }
    if (message->v1().internal().has_singleton() && message->v1().internal().singleton() == kCommandTimeoutName) {
        // The tick of a command that completed in time.
        return;
    }
    if (m_pending) {
        const ShellResponseHandler handler = m_pending;
        if (handler(message) && m_pending) return;
        m_pending = nullptr;
        m_timeoutTick.reset();
    }
    readLoop();
}

void Shell::exitShell() {
    {
        BlockingSection blocking;
        Selecter::resetGlobal();
    }
    std::cout << std::flush;
    std::fflush(nullptr);
    ::_exit(cmdMode() && m_commandFailed ? 1 : 0);
}

void Shell::postStop() { terminateUnexpectedly(); }

void Shell::onAbort() { terminateUnexpectedly(); }

void Shell::terminateUnexpectedly() {
    logPlain("kesto shell terminating unexpectedly");
    std::cout << std::flush;
    exitProcess("kesto shell terminating unexpectedly", 1);
}

void Shell::send(const ActorRef& receiver, MessagePtr message) {
    if (logLevel() > 6) log(7, "-> " + nameOf(receiver) + " " + shortDebugString(message->protocol, 0));
    tell(receiver, std::move(message), self());
}

void Shell::sendAfter(const ActorRef& receiver, MessagePtr message, int64_t delayMs) {
    if (logLevel() > 6) {
        log(7, "-> " + nameOf(receiver) + " " + shortDebugString(message->protocol, 0) + " (in " +
                   std::to_string(delayMs) + " ms)");
    }
    tellAfter(receiver, std::move(message), delayMs, self());
}

std::string Shell::helpText() const {
    std::ostringstream out;
    out << "Available commands:\n";
    for (const auto& [name, command] : m_commands) {
        out << name;
        if (command.args) out << ' ' << *command.args;
        out << " - " << command.help << '\n';
    }
    return out.str();
}

bool Shell::help(const ShellWords&) {
    std::cout << helpText() << std::flush;
    return false;
}

void Shell::resetSnmpCredentials() {
    // The built-in community is a setting with the same default.
    SnmpCommunitySecurity* community = m_snmpTarget.mutable_community();
    community->set_community_string(getConfigStringOr("Shell.snmp-community", "public"));
    community->set_version(SnmpTarget::SNMP_VER_2C);
    community->set_indexing(false);
}
