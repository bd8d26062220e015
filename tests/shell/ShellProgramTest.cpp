// The shell as an operator meets it: the built program with -cmd and with
// -shell through pipes, and on a pseudo-terminal for the prompt and the
// pager.

#include "BuildPaths.h"
#include "shell/ShellProgram.h"
#include "shell/ShellPty.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

namespace shelltest {
namespace {

const std::vector<std::string> kLocalCommands = {"actors", "copylogs", "debug", "exit",     "help",
                                                 "interfaces", "log",    "more",  "netstat", "pcap",
                                                 "setconf", "showconf", "tail",  "trace"};

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The command names of a help text, in the order listed.
std::vector<std::string> helpNames(const std::string& text) {
    std::vector<std::string> names;
    std::size_t at = text.find("Available commands:\n");
    if (at == std::string::npos) return names;
    at += 20;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        if (line.find(" - ") == std::string::npos) break;
        names.push_back(line.substr(0, std::min(line.find(' '), line.find(" - "))));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return names;
}

using ShellRun = ShellProgramTest;

// -cmd's status tells a script whether its commands did their work: an
// unknown command and a file that is not there fail it, after every line
// ran.
TEST_F(ShellRun, CmdStatusIsOneWhenACommandIsUnknownOrItsFileIsMissing) {
    writeLog("Agent.log", numberedLines(2));
    const std::vector<std::pair<std::string, int>> cases = {
        {"help;tail Agent.log", 0}, {"nothing;help", 1}, {"tail Gone.log;help", 1}, {"more Gone.log", 1}};
    for (const auto& [line, status] : cases) {
        const ProgramRun run = cmd(line);
        EXPECT_EQ(run.status, status) << line << "\n" << run.err;
        EXPECT_NE(run.err.find("kesto> exit\n"), std::string::npos) << line << "\n" << run.err;
    }
}

// Before any install: help answers as it does on a collector, anything else
// says how to point the shell at one, and nothing is written to the
// registry (a failed start once left a service phase there).
TEST(ShellWithoutCollector, HelpAnswersAndTheRestSaysWhereToPointTheShell) {
    TestRegistryRoot registry;
    const std::map<std::string, std::string> env = {{"KESTO_REGISTRY_ROOT", registry.root()}};
    const ProgramRun help = runProgram(build_paths::serviceProgram(), {"-cmd", "help; exit"}, "", env, registry.folder());
    EXPECT_EQ(help.status, 0) << help.out << help.err;
    EXPECT_EQ(help.out.find("Available commands:\n"), 0u) << help.out;
    EXPECT_NE(help.out.find("\nsnmpwalk [-ascii] <address> [oid] - "), std::string::npos) << help.out;
    const std::vector<std::vector<std::string>> others = {{"-cmd", "actors"}, {"-cmd", "help;tail x.log"}, {"-shell"}};
    for (const auto& args : others) {
        const ProgramRun run = runProgram(build_paths::serviceProgram(), args, "help\n", env, registry.folder());
        EXPECT_EQ(run.status, 1) << args.back() << "\n" << run.out << run.err;
        EXPECT_NE(run.out.find("No collector is installed here"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("  KESTO_REGISTRY_ROOT=<collector home>/registry KestoService -shell\n"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.find("cannot run"), std::string::npos) << run.out;
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(registry.root(), ec)) {
        ADD_FAILURE() << "written without a collector: " << entry.path();
    }
}

TEST_F(ShellRun, CmdRunsEachCommandWithItsPromptThenEndsWithStatusZero) {
    const ProgramRun run = cmd("help;actors");
    ASSERT_EQ(run.status, 0) << run.err;
    // No banner and no interactive prompt; each command is echoed after "kesto> ".
    EXPECT_EQ(run.err.find("diagnostic shell"), std::string::npos);
    EXPECT_EQ(run.out.find("kesto> "), std::string::npos);
    const std::size_t help = run.err.find("kesto> help\n");
    const std::size_t actors = run.err.find("kesto> actors\n");
    ASSERT_NE(help, std::string::npos) << run.err;
    ASSERT_NE(actors, std::string::npos) << run.err;
    EXPECT_LT(help, actors);
    EXPECT_NE(run.err.find(" extant actors; ", actors), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Shell(", actors), std::string::npos);
    EXPECT_NE(run.err.find("Selecter(", actors), std::string::npos);
    EXPECT_NE(run.err.find("SnmpWorker(", actors), std::string::npos);
    EXPECT_NE(run.out.find("help - displays this help message\n"), std::string::npos) << run.out;
    // The shell's root and workers came from registered hooks, not placeholders.
    for (const std::string& text : {run.err, run.out, readText(m_logDir + "/KestoAgent.log")}) {
        EXPECT_EQ(text.find("No actor registered for the factory hook"), std::string::npos) << text;
    }
}

TEST_F(ShellRun, HelpListsTheCommandsInByteOrderWithTheirArguments) {
    const ProgramRun run = cmd("help");
    ASSERT_EQ(run.status, 0);
    const std::vector<std::string> names = helpNames(run.out);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << run.out;
    for (const std::string& name : kLocalCommands) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
    for (const char* line : {"pcap start [-c num_packets] [-t num_seconds]|clean - perform a packet capture for "
                             "specified number of packets or seconds\n",
                             "more <file> [regexp] - page through a file in the log directory\n",
                             "exit - leave this shell\n", "actors - display actor table\n"}) {
        EXPECT_NE(run.out.find(line), std::string::npos) << line;
    }
}

// How the line reader takes lines: what a line runs, and what it prints.
struct LineCase {
    const char* name;
    std::string input;
    std::vector<std::string> printed;   // on standard error, in order
    std::vector<std::string> notPrinted;
    bool helpShown;
};

class ShellLines : public ShellProgramTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ShellLines, AreReadAsTheShellReadsThem) {
    const LineCase& c = GetParam();
    const ProgramRun run = shell(c.input);
    ASSERT_EQ(run.status, 0) << run.err;
    std::size_t at = 0;
    for (const std::string& text : c.printed) {
        const std::size_t found = run.err.find(text, at);
        ASSERT_NE(found, std::string::npos) << text << "\n--- in ---\n" << run.err;
        at = found + text.size();
    }
    for (const std::string& text : c.notPrinted) EXPECT_EQ(run.err.find(text), std::string::npos) << text;
    EXPECT_EQ(run.out.find("Available commands:") != std::string::npos, c.helpShown) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Input, ShellLines,
    ::testing::Values(
        LineCase{"BlanksAroundAWord", "   help  \r\n", {}, {"Unknown command"}, true},
        LineCase{"CapitalisedWord", "Help\n", {"Unknown command: Help\n", "Type 'help' for a list of commands\n"},
                 {}, false},
        LineCase{"TabDoesNotSplit", "help\tnow\n", {"Unknown command: help\tnow\n"}, {}, false},
        LineCase{"BlankAndTabLines", "    \n\t\t\n\n", {}, {"Unknown command"}, false},
        LineCase{"SeveralBlanksBetweenWords", "debug    foo\n", {"unknown logging mode 'foo'"}, {}, false},
        LineCase{"ExitWithWordsEndsAtOnce", "exit now please\nhelp\n", {}, {}, false},
        LineCase{"EndOfInputWithoutLineEnd", "help", {}, {}, true},
        LineCase{"OverlongLineIsRefusedWhole", std::string(70000, 'x') + "\nbogus\n",
                 {"Error: line longer than 65536 characters ignored\n", "Unknown command: bogus\n"},
                 {"Unknown command: xxx"}, false},
        LineCase{"UnknownThenKnown", "nope\ndebug on\ndebug off\ntrace\n", {"Unknown command: nope\n"},
                 {"unknown logging mode"}, false}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST_F(ShellRun, InteractiveShellPrintsTheBannerAndAPromptPerLine) {
    const ProgramRun run = shell("help\nbogus\n");
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.err.find("Kesto Collector diagnostic shell (version "), 0u) << run.err;
    EXPECT_NE(run.err.find("Type 'help' for a list of commands, 'exit' to exit\n"), std::string::npos);
    // One prompt per line read, the end of input included.
    EXPECT_EQ(countOf(run.out, "kesto> "), 3u) << run.out;
    EXPECT_EQ(run.out.find("kesto> "), 0u);
}

TEST_F(ShellRun, FailingAndRefusedLocalCommandsLeaveTheShellReading) {
    writeLog("Agent.log", numberedLines(3));
    const ProgramRun run = cmd(
        "showconf (;tail;more;tail Missing.log;tail ../etc/passwd;more a\\b;setconf;log;log maybe;"
        "trace sideways;pcap;pcap start -c 10 -t 5 x y z;pcap start x;pcap stop;netstat -a foo;netstat -A;"
        "netstat -Z;netstat -a -b -c -d -e -f -g;tail Agent.log");
    // Every line ran; the missing file makes the status say a command failed.
    ASSERT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("kesto> tail Missing.log\nCannot read " + m_logDir +
                           "/Missing.log: No such file or directory\nkesto> tail ../etc/passwd\n"),
              std::string::npos)
        << run.err;
    for (const char* text :
         {"kesto> showconf (\nError: ", "kesto> tail\nMust specify file to read\n",
          "kesto> more\nMust specify file to read\n",
          "Error: Exception: Invalid file name\nkesto> more a\\b\nError: Exception: Invalid file name\n",
          "kesto> setconf\nMust specify key to set\n", "kesto> log\nmust specify 'on' or 'off'\n",
          "kesto> log maybe\nunknown logging mode 'maybe'; expected 'on' or 'off'\n",
          "kesto> trace sideways\nunknown logging mode 'sideways'; expected 'on' or 'off'\n",
          "kesto> pcap\nUsage: pcap start [-c num_packets] [-t num_seconds] | clean\n",
          "Too many args for pcap. Usage: pcap start [-c num_packets] [-t num_seconds]\n",
          "kesto> pcap start x\nUnexpected argument found: x\n",
          "kesto> pcap stop\nUsage: pcap start [-c num_packets] [-t num_seconds]|clean\n",
          "kesto> netstat -a foo\nUnexpected argument found: foo\n", "kesto> netstat -A\nMissing argument for -A\n",
          "kesto> netstat -Z\nInvalid argument -Z\n",
          "Too many args for netstat. Usage: netstat [-a] [-A <protocol_type>] [-e] [-n]\n",
          "kesto> tail Agent.log\n"}) {
        EXPECT_NE(run.err.find(text), std::string::npos) << text << "\n--- in ---\n" << run.err;
    }
    EXPECT_EQ(run.out, "line 1\nline 2\nline 3\n");
}

// tail keeps the last 20 matching lines; a pattern leaves other lines out
// and does not count them.
struct TailCase {
    const char* name;
    std::string file;
    std::string command;
    std::string expected;
};

class ShellTail : public ShellProgramTest, public ::testing::WithParamInterface<TailCase> {};

TEST_P(ShellTail, ShowsTheLastMatchingLines) {
    const TailCase& c = GetParam();
    writeLog("Agent.log", c.file);
    const ProgramRun run = cmd(c.command);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.expected);
}

std::string linesFrom(int first, int last, const std::string& prefix = "line ") {
    std::string text;
    for (int i = first; i <= last; ++i) text += prefix + std::to_string(i) + "\n";
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ShellTail,
    ::testing::Values(TailCase{"FewerThanAPage", numberedLines(5), "tail Agent.log", numberedLines(5)},
                      TailCase{"MoreThanAPage", numberedLines(25), "tail Agent.log", linesFrom(6, 25)},
                      TailCase{"PatternCaseInsensitive", numberedLines(30, "line ") + numberedLines(3, "ERROR "),
                               "tail Agent.log error", numberedLines(3, "ERROR ")},
                      TailCase{"PatternSearchesAnywhere", numberedLines(25), "tail Agent.log 2$", "line 2\nline 12\nline 22\n"},
                      TailCase{"EmptyFile", "", "tail Agent.log", ""}),
    [](const ::testing::TestParamInfo<TailCase>& info) { return std::string(info.param.name); });

TEST_F(ShellRun, ShowconfSearchesKeysCaseInsensitivelyAndMasksSecrets) {
    setRegistryString("s3-log-secret-access-key", "very-secret-key-value");
    setRegistryString("proxy-pass", "proxy-password-value");
    const ProgramRun run = cmd("showconf LOG-NAME.SH;showconf secret-access;showconf proxy-pass");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("log-name.shell : Shell.log\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("s3-log-secret-access-key : ****\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("proxy-pass : ****\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("very-secret-key-value"), std::string::npos);
    EXPECT_EQ(run.err.find("proxy-password-value"), std::string::npos);
    EXPECT_EQ(run.err.find("log-dir :"), std::string::npos) << "only keys the pattern finds";
}

TEST_F(ShellRun, SetconfChangesTheValueTheShellReads) {
    const ProgramRun run = cmd("setconf Shell.test-key value-1;showconf Shell.test-key;setconf Shell.test-key;"
                               "showconf Shell.test-key");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("Shell.test-key : value-1\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("kesto> showconf Shell.test-key\nShell.test-key : \n"), std::string::npos) << run.err;
}

// Keys that decide where the collector connects, what it trusts and where
// it reads and writes files: setconf refuses them and the value the service
// starts from stays as installed.
struct ProtectedKeyCase {
    const char* key;
    const char* installed;
};

class ShellProtectedKeys : public ShellProgramTest, public ::testing::WithParamInterface<ProtectedKeyCase> {};

TEST_P(ShellProtectedKeys, SetconfRefusesThemAndTheInstalledValueStays) {
    const ProtectedKeyCase& c = GetParam();
    setRegistryString(c.key, c.installed);
    const ProgramRun run = cmd(std::string("setconf ") + c.key + " https://other.example/x;help");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(std::string("Error: ") + c.key + " cannot be set from the shell\n"), std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("Available commands:"), std::string::npos) << "the shell reads on";
    EXPECT_EQ(getRegistryString(c.key), c.installed);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ShellProtectedKeys,
    ::testing::Values(ProtectedKeyCase{"tenant-url", "https://tenant.example"},
                      ProtectedKeyCase{"tenant-secret", "tenant-secret-value"},
                      ProtectedKeyCase{"proxy-host", "proxy.example"}, ProtectedKeyCase{"proxy-user", "proxy-user"},
                      ProtectedKeyCase{"proxy-pass", "proxy-password-value"},
                      ProtectedKeyCase{"ReleaseManager.pubkey", "installed-key"},
                      ProtectedKeyCase{"ca-file", "/etc/ssl/ca.pem"}, ProtectedKeyCase{"Tenant-URL", "https://t.example"},
                      ProtectedKeyCase{"agent-exe", "/opt/kesto/x"},
                      ProtectedKeyCase{"SshService.known-hosts-file", "/opt/kesto/known_hosts"},
                      ProtectedKeyCase{"AgentControl.override-url", ""}),
    [](const ::testing::TestParamInfo<ProtectedKeyCase>& info) {
        std::string name;
        for (const char* p = info.param.key; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST_F(ShellRun, MoreAndTailReadOnlyLogFilesOfTheInstalledLogFolder) {
    writeLog("Agent.log", "installed log\n");
    writeLog("extra.conf", "tenant-secret = secret-in-extra\n");
    // A folder the shell could name, holding a file that looks like a log.
    std::ofstream(m_work + "/Stolen.log") << "outside the log folder\n";
    setRegistryString("tenant-secret", "registry-secret-value");
    const ProgramRun run = cmd("setconf log-dir " + m_work + ";more Stolen.log;tail Stolen.log;more extra.conf;"
                               "tail extra.conf;more Agent.log;showconf tenant");
    // The refused setconf and the names refused to more and tail are failures.
    ASSERT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out.find("outside the log folder"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("secret-in-extra"), std::string::npos) << run.out;
    EXPECT_EQ(countOf(run.err, "Error: Exception: Invalid file name"), 2u) << run.err;
    EXPECT_NE(run.out.find("installed log\n"), std::string::npos) << run.out;
    EXPECT_EQ(getRegistryString("log-dir"), m_logDir);
    for (const std::string& text : {run.out, run.err}) {
        EXPECT_EQ(text.find("registry-secret-value"), std::string::npos) << text;
    }
}

TEST_F(ShellRun, LogOnWritesEachCommandOnceIntoTheShellLogWithCredentialsMasked) {
    const ProgramRun run = cmd("log on;debug foo;nothing;setconf proxy-pass hunter2;log off;debug bar");
    // "nothing" is no command: the status says so once every line ran.
    ASSERT_EQ(run.status, 1) << run.err;
    std::ifstream file(m_logDir + "/Shell.log");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(countOf(text, "USER COMMAND: debug foo"), 1u) << text;
    EXPECT_EQ(countOf(text, "USER COMMAND: setconf proxy-pass ****"), 1u) << text;
    EXPECT_EQ(countOf(text, "USER COMMAND: log off"), 1u) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("USER COMMAND: nothing"), std::string::npos) << "an unknown word writes no record";
    EXPECT_EQ(text.find("debug bar"), std::string::npos) << "file logging is off again";
    // Printed lines reach the file too, as formatted records.
    EXPECT_NE(text.find("unknown logging mode 'foo'"), std::string::npos) << text;
}

TEST_F(ShellRun, LogOnWithoutALogFolderSaysSoAndKeepsTheConsole) {
    setRegistryString("log-dir", "");
    const ProgramRun run = cmd("log on");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("no directory for log files is set, output will not be saved\n"), std::string::npos)
        << run.err;
}

TEST_F(ShellRun, MoreAtTheEndOfInputStopsAfterTheFirstPage) {
    writeLog("Agent.log", numberedLines(45));
    const ProgramRun run = cmd("more Agent.log;help");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find(numberedLines(20) + "-- <enter> for next page, q<enter> to quit --"), 0u) << run.out;
    EXPECT_EQ(run.out.find("line 21\n"), std::string::npos);
    EXPECT_NE(run.out.find("Available commands:"), std::string::npos) << "the next command still runs";
}

// The pager on a terminal: 20 lines, the page prompt, the next page after a
// line end, and q to stop; end of input (Ctrl-D) ends the shell.
TEST_F(ShellRun, MorePagesOnATerminalAndCtrlDEndsTheShell) {
    writeLog("Agent.log", numberedLines(21));
    writeLog("Long.log", numberedLines(60));
    writeLog("Twenty.log", numberedLines(20));
    PtyProgram pty(build_paths::serviceProgram(), {"-shell"}, env());
    ASSERT_TRUE(pty.started());
    ASSERT_TRUE(pty.waitFor("Kesto Collector diagnostic shell (version ")) << pty.output();
    ASSERT_TRUE(pty.waitFor("kesto> ")) << pty.output();
    pty.type("more Agent.log\n");
    std::size_t from = pty.mark();
    ASSERT_TRUE(pty.waitFor("-- <enter> for next page, q<enter> to quit --")) << pty.output();
    EXPECT_NE(pty.since(from).find("line 20\r\n"), std::string::npos);
    EXPECT_EQ(pty.since(from).find("line 21"), std::string::npos);
    pty.type("\n");
    ASSERT_TRUE(pty.waitFor("line 21\r\n")) << pty.output();
    ASSERT_TRUE(pty.waitFor("kesto> ")) << pty.output();
    pty.type("more Twenty.log\n");
    from = pty.mark();
    ASSERT_TRUE(pty.waitFor("-- <enter> for next page, q<enter> to quit --")) << pty.output();
    pty.type("\n");
    ASSERT_TRUE(pty.waitFor("kesto> ")) << pty.output();
    EXPECT_EQ(countOf(pty.since(from), "-- <enter>"), 1u) << "exactly one page prompt for 20 lines";
    pty.type("more Long.log\n");
    ASSERT_TRUE(pty.waitFor("-- <enter> for next page, q<enter> to quit --")) << pty.output();
    pty.type("q\n");
    from = pty.mark();
    ASSERT_TRUE(pty.waitFor("kesto> ")) << pty.output();
    EXPECT_EQ(pty.since(from).find("line 21"), std::string::npos) << "q stops the pager";
    pty.type("\x04");
    EXPECT_EQ(pty.wait(), 0) << pty.output();
}

}  // namespace
}  // namespace shelltest

namespace shelltest {
namespace {

// A failure that escapes a command ends the shell with status 1 and the
// line that says so; commands after it do not run.
TEST_F(ShellRun, AFailureEscapingACommandEndsTheShellWithStatusOne) {
    setRegistryString("log-dir", m_registry.folder() + "/no-such-folder");
    const ProgramRun run = cmd("pcap clean;help");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("Unhandled exception in actor Shell("), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("kesto shell terminating unexpectedly\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Process exit [kesto shell terminating unexpectedly] 1"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Available commands:"), std::string::npos);
}

}  // namespace
}  // namespace shelltest
