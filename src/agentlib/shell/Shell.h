#pragma once
// The diagnostic shell: a line-oriented command interpreter that runs in a
// process of its own (the executable with -shell or -cmd). It reads a line,
// runs the command's request handler and, when the command sent a request,
// waits with the command's response handler until that handler says the
// command is complete; then it reads the next line. Lines come from
// standard input, or, in -cmd mode, from the command text (";"-separated,
// with a final "exit").
//
// Printed lines go through logPlain (standard error, and the shell's log
// file with file logging on); the prompt, the help text and the output of
// more and tail go to standard output.
//
// The shell ends the process itself: status 0 on exit or end of input (at
// once, without stopping the actor system), status 1 when the actor stops
// for any other reason (a failure escaping a command). In -cmd mode the exit
// is status 1 too when a command was unknown or got no good answer (a time-
// out, a failure, a missing file), so a script can tell.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>

#include "agent/v1/http.pb.h"
#include "agent/v1/snmp.pb.h"
#include "agentlib/actor/Actor.h"
#include "agentlib/net/OidUtils.h"
#include "agentlib/shell/ShellCommand.h"

namespace Poco {
class RegularExpression;
}

class Shell : public Actor {
public:
    // `commandText`: "" for the interactive shell, else the -cmd text.
    explicit Shell(std::string commandText);

    // Log files as `copylogs` gathers them and as `more` and `tail` show
    // them; other files of the log folder (extra.conf) may hold secrets.
    static bool isLogFileName(const std::string& name);
    ~Shell() override;

    static Props props(const std::string& commandText);

    void preStart() override;
    void postStop() override;
    // A failure escaped a command: the shell ends the process now, before
    // its children stop (the SNMP worker would end it with its own reason).
    void onAbort() override;
    void receive(std::shared_ptr<Message const> const& message) override;

    // Packet capture and the connection list (the portable forms on tcpdump
    // and netstat); a platform's shell may replace them.
    virtual bool pcap(const ShellWords& words);
    virtual bool netstat(const ShellWords& words);

    // Inserts the row under its name or replaces the one there.
    void addCommand(ShellCommand command);

    const std::map<std::string, ShellCommand>& commands() const { return m_commands; }
    // The command list `help` prints.
    std::string helpText() const;

    // The single-shot tick that ends a waiting -cmd command ("command timed out").
    static const char* const kCommandTimeoutName;

protected:
    // Tells `receiver` the message with the shell as sender, with a debug
    // record "-> receiver text" when the level is above 6.
    void send(const ActorRef& receiver, MessagePtr message);
    void sendAfter(const ActorRef& receiver, MessagePtr message, int64_t delayMs);

    // Local commands.
    bool actors(const ShellWords& words);
    bool interfaces(const ShellWords& words);
    bool showConfig(const ShellWords& words);
    bool setConfig(const ShellWords& words);
    bool more(const ShellWords& words);
    bool tail(const ShellWords& words);
    bool debugCommand(const ShellWords& words);
    bool traceCommand(const ShellWords& words);
    bool setLevelCommand(const ShellWords& words, int level);
    bool logCommand(const ShellWords& words);
    bool copyLogs(const ShellWords& words);
    bool help(const ShellWords& words);

    // The path of a log file in the log folder as installed; a name with a
    // folder part, or of a file that is not a log, is refused
    // (Poco::Exception "Invalid file name").
    std::string resolveLogFile(const std::string& name) const;
    // Reads the named log file with the optional pattern (words 1 and 2).
    bool readLogFileWith(const ShellWords& words,
                         const std::function<void(std::istream&, const Poco::RegularExpression*)>& read);

    void resetSnmpCredentials();

    // A command of this line did not do what it was asked (-cmd's status).
    void commandFailed() { m_commandFailed = true; }

    // Service requests: each builds the request the cloud would send and
    // waits for the service's answer.
    bool http(const ShellWords& words);
    bool httpPost(const ShellWords& words);
    bool ping(const ShellWords& words);
    bool scan(const ShellWords& words);
    bool portOpen(const ShellWords& words);
    bool portScan(const ShellWords& words);
    bool smbScan(const ShellWords& words);
    bool ssh(const ShellWords& words);
    bool printHttp(const MessagePtr& message);
    void sendHttpRequest(HttpRequest::Method method, const std::string& uri, const std::string* body);
    bool printPing(const MessagePtr& message);
    bool printScan(const MessagePtr& message);
    bool printPortOpen(const MessagePtr& message);
    bool printPortScan(const MessagePtr& message);
    bool printSsh(const MessagePtr& message);

    // SNMP requests and their settings.
    bool snmpCred(const ShellWords& words);
    bool snmpSettings(const ShellWords& words);
    bool snmpGet(const ShellWords& words);
    bool snmpGetNext(const ShellWords& words);
    bool snmpGetBulk(const ShellWords& words);
    bool snmpWalk(const ShellWords& words);
    bool snmpRequest(const ShellWords& words, SnmpRequest::Type type, const std::string& defaultOid);
    bool printSnmp(const MessagePtr& message);
    void noteSnmpRequest(VarBindStyle style, const SnmpTarget& target);

    // A dotted IPv4 address, optionally ":" and a port; prints why not.
    static bool parseAddress(const std::string& text, InetAddr& out);
    // A new request: id 1, gate session 1.
    static std::shared_ptr<Message> requestMessage();
    void ensurePingWorker();
    void ensureScanActors();

    ActorRef m_pingWorker;
    ActorRef m_scanManager;
    ActorRef m_nmapSession;
    ActorRef m_sshSession;
    ShellWords m_sshCommand;
    // The end of the present ssh conversation, scheduled after its
    // authentication; compared by identity, so an older conversation's end
    // never ends a newer one.
    MessagePtr m_sshSessionEnd;
    // The ping actor the pending ping waits for.
    ActorRef m_pingActor;
    // An SMB probe is pending: the discovery session's start-up messages
    // are not its answer.
    bool m_smbPending = false;

    std::string m_commandText;
    // The log folder as the shell found it at its start: `more` and `tail`
    // never follow a value changed since.
    std::string m_logFolder;
    ShellResponseHandler m_pending;
    ActorRef m_snmpWorker;
    SnmpTarget m_snmpTarget;
    SnmpSettings m_snmpSettings;
    // How the pending SNMP request's answer is printed (-ascii: plain), the
    // target it went to and when: chosen per request.
    VarBindStyle m_snmpStyle = VarBindStyle::Readable;
    std::string m_snmpPeer;
    int64_t m_snmpSentMs = 0;
    // The pending http request's URI, for its sentence.
    std::string m_httpUri;

private:
    void registerCommands();
    // Reads and runs lines until one leaves a response handler.
    void readLoop();
    // One line; the response handler of a command that now waits, or none.
    ShellResponseHandler repl();
    void waitForReply(const ShellResponseHandler& handler);
    [[noreturn]] void exitShell();
    [[noreturn]] static void terminateUnexpectedly();
    bool cmdMode() const { return !m_commandText.empty(); }

    std::map<std::string, ShellCommand> m_commands;
    std::unique_ptr<std::istream> m_ownInput;
    std::istream* m_input = nullptr;
    // The pending command's time-out tick (-cmd mode), compared by identity.
    MessagePtr m_timeoutTick;
    bool m_commandFailed = false;
};
