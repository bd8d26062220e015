// The Telnet debug shell: the listener's life as the cloud sees it, the
// input parser's byte tables over a real connection to a fake shell, output
// conversion, the password, and that either side's end ends the other and
// leaves no process behind.

#include "BuildPaths.h"
#include <source_location>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Poco/Net/ServerSocket.h>

#include <cstdlib>
#include <fstream>

#include <netinet/tcp.h>

#include "agentlib/net/FailedLoginGuard.h"
#include "TempFolder.h"
#include "terminal/SshdPeer.h"
#include "terminal/TerminalTestSupport.h"

using namespace terminaltest;

namespace {

const std::string kShell = std::string(build_paths::testFixtures()) + "/terminal/fake_shell";
const std::string kPassword = "debug-Pw-1";

// A raw client of the debug port.
class Client {
public:
    explicit Client(int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { close(); }

    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    void send(const std::string& bytes) {
        ASSERT_EQ(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // Reads until the text received since the last call holds `marker`;
    // returns that text (up to and including the marker).
    std::string readUntil(const std::string& marker) {
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        size_t found;
        while ((found = m_buffer.find(marker)) == std::string::npos) {
            if (!readSome(deadline)) break;
        }
        EXPECT_NE(found, std::string::npos) << "no " << marker << " in " << m_buffer;
        if (found == std::string::npos) return std::string();
        std::string text = m_buffer.substr(0, found + marker.size());
        m_buffer.erase(0, found + marker.size());
        return text;
    }

    // Reads until `marker` arrived (true) or the connection ended (false).
    bool waitFor(const std::string& marker) {
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (m_buffer.find(marker) == std::string::npos) {
            if (!readSome(deadline)) return false;
        }
        return true;
    }

    // Waits for the server's close; true when it came.
    bool closedByServer() {
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (readSome(deadline)) {
        }
        return m_eof;
    }

    bool connected() const { return m_connected; }

private:
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        if (m_eof) return false;
        pollfd entry{m_fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[4096];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            m_eof = true;
            return false;
        }
        m_buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int m_fd = -1;
    bool m_connected = false;
    bool m_eof = false;
    std::string m_buffer;
};

bool processGone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    // Not our child: a zombie that its new parent has not reaped is gone too.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

class TelnetTest : public TerminalTest {
protected:
    void SetUp() override {
        TerminalTest::SetUp();
        TempFolder::write(m_record, "");
        ::setenv("KESTO_FAKE_SHELL_RECORD", m_record.c_str(), 1);
        setKey("agent-exe", kShell);
        setKey("agent-shell-arg", "-shell");
        setKey("TelnetService.bind-address", "127.0.0.1");
        setKey("TelnetService.password", kPassword);
        // The failed-login count is the process's: each test starts clean,
        // with no wait after a wrong password unless it asks for one.
        setKey("LoginGuard.delay", "0");
        FailedLoginGuard::global().clear();
    }

    void TearDown() override {
        FailedLoginGuard::global().clear();
        if (m_telnet) stopAndWait(m_telnet);
        m_telnet.reset();
        TerminalTest::TearDown();
    }

    void startTelnet() {
        startCloud(false);
        m_telnet = spawn(ActorProps::telnetService(), "TelnetService");
    }

    // telnet_enable as the agent forwards it; the status the cloud gets.
    GateTelnetStatus enable(bool on, int port = -1, std::source_location where = std::source_location::current()) {
        auto message = newMessage(0);
        GateTelnetEnable* request = message->protocol.mutable_v1()->mutable_gate()->mutable_telnet_enable();
        request->set_enabled(on);
        if (port >= 0) request->set_port(port);
        m_telnet->tell(m_agent, message);
        return m_cloud->take([](const CloudRecord& r) { return r.msg.gate().has_telnet_status(); }, where)
            .msg.gate()
            .telnet_status();
    }

    int listen() {
        GateTelnetStatus status = enable(true, 0);
        EXPECT_TRUE(status.enabled()) << status.failure();
        return status.port();
    }

    // A client past the password with the shell's first prompt read.
    std::unique_ptr<Client> loggedInClient(int port) {
        auto client = std::make_unique<Client>(port);
        client->readUntil("Password: ");
        client->send(kPassword + "\r\n");
        client->readUntil("kesto> ");
        return client;
    }

    std::string record() { return readFile(m_record); }

    pid_t recordedPid(const std::string& tag) {
        std::string text;
        EXPECT_TRUE(eventually([&] {
            text = record();
            return text.find(tag + " ") != std::string::npos;
        }));
        const size_t at = text.find(tag + " ");
        return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + tag.size() + 1);
    }

    TempFolder m_scratch{"kesto-telnet"};
    // What the fake shell records of its runs.
    std::string m_record = m_scratch.file("record");
    ActorRef m_telnet;
};

TEST_F(TelnetTest, ListenerOpensOnlyWithAPasswordAndKeepsItsPort) {
    setKey("TelnetService.password", "");
    startTelnet();
    GateTelnetStatus refused = enable(true, 0);
    EXPECT_FALSE(refused.enabled());
    EXPECT_EQ(refused.failure(), "no debug-shell password configured");
    EXPECT_FALSE(refused.has_port());

    setKey("TelnetService.password", kPassword);
    const int port = listen();
    EXPECT_GT(port, 0);
    // A second enable leaves the listener where it is.
    GateTelnetStatus again = enable(true, port + 1);
    EXPECT_TRUE(again.enabled());
    EXPECT_EQ(again.port(), port);
    GateTelnetStatus off = enable(false);
    EXPECT_FALSE(off.enabled());
    EXPECT_FALSE(off.has_port());
    Client late(port);
    EXPECT_FALSE(late.connected());
    // Disabling what is closed is answered at once.
    EXPECT_FALSE(enable(false).enabled());
}

TEST_F(TelnetTest, ListenFailureIsReported) {
    startTelnet();
    const int port = listen();
    enable(false);
    // Someone else holds the port now.
    Poco::Net::ServerSocket other;
    other.bind(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)), false, false);
    other.listen(1);
    GateTelnetStatus status = enable(true, port);
    EXPECT_FALSE(status.enabled());
    EXPECT_FALSE(status.failure().empty());
}

TEST_F(TelnetTest, InputBytesBecomeShellLinesAndEcho) {
    startTelnet();
    auto client = loggedInClient(listen());
    struct Case {
        const char* name;
        // Sent one after the other (a Telnet command may be cut across them).
        std::vector<std::string> typed;
        std::vector<std::string> lines;  // as the shell read them
        std::string echo;                // the echo must hold this
    };
    const std::vector<Case> cases = {
        {"CR LF", {"ls\r\n"}, {"ls"}, "ls\r\n"},
        {"LF", {"ab\n"}, {"ab"}, "ab\r\n"},
        {"CR NUL", {std::string("cd\r\0", 4)}, {"cd"}, "cd\r\n"},
        {"CR CR", {"e\r\r"}, {"e", ""}, "e\r\n\r\n"},
        {"CR then data", {"f\rg\n"}, {"f", "g"}, "f\r\ng\r\n"},
        {"IAC DO option", {"\xff\xfd\x01h\r\n"}, {"h"}, "h\r\n"},
        {"IAC IAC", {"\xff\xffi\r\n"}, {"\xffi"}, "\xffi\r\n"},
        {"IAC NOP", {"\xff\xf1j\r\n"}, {"j"}, "j\r\n"},
        {"IAC WILL cut short across blocks", {"\xff", "\xfb", "\x18k\r\n"}, {"k"}, "k\r\n"},
        {"DEL", {"lx\x7fm\r\n"}, {"lm"}, "lx\b \bm\r\n"},
        {"DEL on empty line", {"\x7fn\r\n"}, {"n"}, "\b \bn\r\n"},
        {"backspace is data", {"o\bp\r\n"}, {"o\bp"}, "o\bp\r\n"},
        {"line beyond 4 KiB dropped whole", {std::string(5000, 'q') + "\r\nr\r\n"}, {"r"}, "\a"},
    };
    int mark = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = record().size();
        for (const std::string& block : c.typed) client->send(block);
        const std::string marker = "MARK-" + std::to_string(++mark);
        client->send("echo " + marker + "\r\n");
        const std::string received = client->readUntil(marker + "\r\nkesto> ");
        // The shell's prompt after a line may come out between the echoes of
        // the bytes typed after it, as soon as the shell has read the line.
        std::string echoed = received;
        for (size_t at; (at = echoed.find("kesto> ")) != std::string::npos;) echoed.erase(at, 7);
        EXPECT_NE(echoed.find(c.echo), std::string::npos) << received;
        std::string expected;
        for (const std::string& line : c.lines) expected += "line " + line + "\n";
        expected += "line echo " + marker + "\n";
        EXPECT_EQ(record().substr(before), expected);
    }
}

TEST_F(TelnetTest, ShellOutputLineEndsBecomeCrLf) {
    startTelnet();
    auto client = loggedInClient(listen());
    client->send("printf-ab\r\n");
    EXPECT_NE(client->readUntil("kesto> ").find("a\r\nb"), std::string::npos);
    client->send("printf-crlf\r\n");
    EXPECT_NE(client->readUntil("kesto> ").find("x\r\r\ny"), std::string::npos);
}

TEST_F(TelnetTest, ThreeWrongPasswordsCloseWithoutAShell) {
    startTelnet();
    Client client(listen());
    for (int i = 0; i < 3; ++i) {
        client.readUntil("Password: ");
        client.send("wrong\r\n");
    }
    client.readUntil("Login incorrect");
    EXPECT_TRUE(client.closedByServer());
    EXPECT_EQ(record(), "");
}

TEST_F(TelnetTest, ClientCloseEndsTheShellAndItsHelpers) {
    startTelnet();
    auto client = loggedInClient(listen());
    client->send("spawn\r\n");
    client->readUntil("kesto> ");
    const pid_t shell = recordedPid("pid");
    const pid_t helper = recordedPid("bg");
    ASSERT_GT(shell, 0);
    ASSERT_GT(helper, 0);
    client->close();
    EXPECT_TRUE(eventually([&] { return processGone(shell) && processGone(helper); }));
}

TEST_F(TelnetTest, ShellExitClosesTheClient) {
    startTelnet();
    auto client = loggedInClient(listen());
    const pid_t shell = recordedPid("pid");
    client->send("exit\r\n");
    EXPECT_TRUE(client->closedByServer());
    EXPECT_TRUE(eventually([&] { return processGone(shell); }));
}

TEST_F(TelnetTest, EachClientGetsItsOwnShellUpToTheLimit) {
    setKey("TelnetService.max-connections", "2");
    startTelnet();
    const int port = listen();
    auto first = loggedInClient(port);
    auto second = loggedInClient(port);
    Client third(port);
    EXPECT_TRUE(third.closedByServer());
    std::string text = record();
    EXPECT_EQ(std::count(text.begin(), text.end(), 'p'), 2) << text;  // two "pid" lines
    // A connection that ends makes room again.
    first->send("exit\r\n");
    EXPECT_TRUE(first->closedByServer());
    EXPECT_TRUE(eventually([&] {
        Client next(port);
        return next.waitFor("Password: ");
    }));
}

TEST_F(TelnetTest, UnfinishedLoginIsClosedAtItsDeadlineAndFreesItsSlot) {
    setKey("TelnetService.max-connections", "1");
    setKey("TelnetService.login-timeout", "300");
    startTelnet();
    const int port = listen();
    // The one slot is free again once the previous worker has stopped.
    auto prompted = [&] {
        std::unique_ptr<Client> client;
        EXPECT_TRUE(eventually([&] {
            client = std::make_unique<Client>(port);
            return client->waitFor("Password: ");
        }));
        return client;
    };
    // Silent after the prompt, and a password never ended by a line end.
    for (const std::string& typed : {std::string(), std::string("debug-P")}) {
        SCOPED_TRACE(typed);
        auto client = prompted();
        if (!typed.empty()) client->send(typed);
        EXPECT_TRUE(client->closedByServer());
    }
    EXPECT_EQ(record(), "");
    auto client = prompted();
    client->send(kPassword + "\r\n");
    client->readUntil("kesto> ");
    client->send("echo still-served\r\n");
    EXPECT_NE(client->readUntil("kesto> ").find("still-served"), std::string::npos);
}

TEST_F(TelnetTest, ClientThatStopsReadingIsDroppedAndItsShellEnded) {
    setKey("TelnetService.send-timeout", "300");
    startTelnet();
    auto client = loggedInClient(listen());
    const pid_t shell = recordedPid("pid");
    client->send("flood\r\n");
    // The client reads nothing more: its buffers fill and stay full.
    EXPECT_TRUE(eventually([&] { return processGone(shell); }));
}

TEST_F(TelnetTest, GuessesOverSeveralConnectionsLockTheAddressOutAndAreLoggedOnce) {
    setKey("LoginGuard.delay", "1");
    setKey("LoginGuard.lockout-failures", "3");
    setKey("LoginGuard.lockout-duration", "600000");
    startTelnet();
    const int port = listen();
    Client first(port);
    Client second(port);
    first.readUntil("Password: ");
    second.readUntil("Password: ");
    first.send("guess-1\r\n");
    second.send("guess-2\r\n");
    first.readUntil("Login incorrect\r\nPassword: ");
    second.readUntil("Login incorrect\r\nPassword: ");
    first.send("guess-3\r\n");
    first.readUntil("Login incorrect");
    // The right password is refused from that address for the window.
    Client third(port);
    third.readUntil("Password: ");
    third.send(kPassword + "\r\n");
    third.readUntil("Too many failed logins; try again later");
    EXPECT_TRUE(third.closedByServer());
    second.send(kPassword + "\r\n");
    second.readUntil("Too many failed logins; try again later");
    EXPECT_TRUE(second.closedByServer());
    EXPECT_EQ(record(), "");
    EXPECT_EQ(m_logger->countContaining("debug shell: 3 failed logins from 127.0.0.1"), 1u);
    EXPECT_EQ(m_logger->countContaining("failed logins from"), 1u);
}

TEST_F(TelnetTest, FailuresCountedByTheFtpServerLockTheDebugShellToo) {
    setKey("LoginGuard.lockout-failures", "2");
    setKey("LoginGuard.lockout-duration", "600000");
    for (int i = 0; i < 2; ++i) {
        FailedLoginGuard::global().failed("127.0.0.1", "FTP server", FailedLoginGuard::nowMs());
    }
    startTelnet();
    Client client(listen());
    client.readUntil("Password: ");
    client.send(kPassword + "\r\n");
    client.readUntil("Too many failed logins; try again later");
    EXPECT_TRUE(client.closedByServer());
    EXPECT_EQ(record(), "");
}

TEST_F(TelnetTest, LoggedInClientSilentPastTheIdleLimitIsClosedAndItsShellEnded) {
    setKey("TelnetService.idle-timeout", "300");
    startTelnet();
    const int port = listen();
    auto client = loggedInClient(port);
    const pid_t shell = recordedPid("pid");
    EXPECT_TRUE(client->closedByServer());
    EXPECT_TRUE(eventually([&] { return processGone(shell); }));
    // Its slot serves the next operator.
    auto next = loggedInClient(port);
    next->send("echo still-served\r\n");
    EXPECT_NE(next->readUntil("kesto> ").find("still-served"), std::string::npos);
}

// The server's end of a debug connection on `port` (it lives in this process).
int serverEndOf(int port) {
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != port) {
            continue;
        }
        length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) return fd;
    }
    return -1;
}

TEST_F(TelnetTest, AVanishedClientIsProbedWithShortKeepalives) {
    startTelnet();
    const int port = listen();
    auto client = loggedInClient(port);
    const int fd = serverEndOf(port);
    ASSERT_GE(fd, 0);
    auto option = [fd](int level, int name) {
        int value = 0;
        socklen_t length = sizeof value;
        EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    // Noticed within about a minute and a half of silence from its host.
    EXPECT_LE(option(IPPROTO_TCP, TCP_KEEPIDLE) + option(IPPROTO_TCP, TCP_KEEPINTVL) * option(IPPROTO_TCP, TCP_KEEPCNT),
              90);
}

TEST_F(TelnetTest, DebianTelnetClientLogsInAndRunsACommand) {
    startTelnet();
    const int port = listen();
    const std::string script = std::string(build_paths::testFixtures()) + "/terminal/telnet_client.py";
    EXPECT_EQ(runCommand({"/usr/bin/python3", script, std::to_string(port), kPassword}), 0);
    EXPECT_NE(record().find("line echo hello-from-"), std::string::npos) << record();
    const pid_t shell = recordedPid("pid");
    EXPECT_TRUE(eventually([&] { return processGone(shell); }));
}

}  // namespace
