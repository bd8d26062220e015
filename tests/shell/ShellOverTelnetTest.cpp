// The real diagnostic shell behind the Telnet debug listener: the built
// program is the process each connection starts, so what an engineer types
// over Telnet reaches the shell's own command table and its answers come
// back with Telnet line ends; leaving the shell closes the connection and
// no process is left.

#include "BuildPaths.h"
#include <source_location>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>

#include "platform/TestRegistryRoot.h"
#include "service/AgentRegistry.h"
#include "terminal/TerminalTestSupport.h"

namespace {

using namespace terminaltest;

const std::string kPassword = "debug-Pw-2";

// A raw client of the debug port that reads what arrives.
class TelnetClient {
public:
    explicit TelnetClient(int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~TelnetClient() { ::close(m_fd); }

    void send(const std::string& bytes) {
        EXPECT_EQ(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // What arrived up to and including `marker` (consumed); empty when the
    // marker did not come.
    std::string readUntil(const std::string& marker) {
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        size_t found;
        while ((found = m_buffer.find(marker)) == std::string::npos && readSome(deadline)) {
        }
        EXPECT_NE(found, std::string::npos) << "no " << marker << " in " << m_buffer;
        if (found == std::string::npos) return std::string();
        std::string text = m_buffer.substr(0, found + marker.size());
        m_buffer.erase(0, found + marker.size());
        return text;
    }

    bool closedByServer() {
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (readSome(deadline)) {
        }
        return m_eof;
    }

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
    bool m_eof = false;
    std::string m_buffer;
};

class ShellOverTelnetTest : public TerminalTest {
protected:
    void SetUp() override {
        TerminalTest::SetUp();
        // The shell process reads this registry (the variable is inherited).
        m_install = m_registry.folder() + "/install";
        std::filesystem::create_directories(m_install);
        std::filesystem::create_directories(m_registry.folder() + "/log");
        setRegistryString("install-dir", m_install);
        setRegistryString("log-dir", m_registry.folder() + "/log");
        setKey("agent-exe", build_paths::serviceProgram());
        setKey("agent-shell-arg", "-shell");
        setKey("TelnetService.bind-address", "127.0.0.1");
        setKey("TelnetService.password", kPassword);
    }

    void TearDown() override {
        if (m_telnet) stopAndWait(m_telnet);
        m_telnet.reset();
        TerminalTest::TearDown();
    }

    int listen(std::source_location where = std::source_location::current()) {
        startCloud(false, where);
        m_telnet = spawn(ActorProps::telnetService(), "TelnetService");
        auto message = newMessage(0);
        GateTelnetEnable* request = message->protocol.mutable_v1()->mutable_gate()->mutable_telnet_enable();
        request->set_enabled(true);
        request->set_port(0);
        m_telnet->tell(m_agent, message);
        const GateTelnetStatus status =
            m_cloud->take([](const CloudRecord& r) { return r.msg.gate().has_telnet_status(); }, where)
                .msg.gate()
                .telnet_status();
        EXPECT_TRUE(status.enabled()) << status.failure();
        return status.port();
    }

    TestRegistryRoot m_registry;
    std::string m_install;
    ActorRef m_telnet;
};

TEST_F(ShellOverTelnetTest, EngineerRunsShellCommandsAndExitClosesTheConnection) {
    TelnetClient client(listen());
    client.readUntil("Password: ");
    client.send(kPassword + "\r\n");
    client.readUntil("kesto> ");
    // The shell's own command table answers, its line ends made CR LF.
    client.send("help\r\n");
    const std::string help = client.readUntil("kesto> ");
    EXPECT_NE(help.find("help\r\n"), std::string::npos) << help;  // the echo
    EXPECT_NE(help.find("showconf"), std::string::npos) << help;
    EXPECT_EQ(help.find("\n", help.find("showconf")), help.find("\r\n", help.find("showconf")) + 1) << help;
    client.send("setconf Shell.telnet-key value-7\r\n");
    client.readUntil("kesto> ");
    client.send("showconf Shell.telnet-key\r\n");
    EXPECT_NE(client.readUntil("kesto> ").find("value-7"), std::string::npos);
    client.send("exit\r\n");
    EXPECT_TRUE(client.closedByServer());
}

}  // namespace
