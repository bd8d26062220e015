#pragma once
// Shared pieces of the FTP server tests: loopback ports and data port ranges
// of the test's own, a raw control-connection client that reads reply lines,
// child processes (the real FTP clients) run and awaited by pid, and a
// fixture with the built-in configuration, a running actor system and an
// inbox actor that stands in for the core's owner.

#include <source_location>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "LoopbackListener.h"
#include "SpawnedProgram.h"
#include "TempFolder.h"
#include "agent/v1/ftp.pb.h"
#include "agentlib/core/StorageMemFile.h"
#include "agentlib/ftp/FtpServerCore.h"
#include "agentlib/net/FailedLoginGuard.h"
#include "net/SessionTestSupport.h"

inline uint32_t loopback(const char* text = "127.0.0.1") {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// True when `port` of 127.0.0.1 can be bound now (without address reuse).
inline bool portFree(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = loopback();
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// The first of `count` consecutive free ports, below the ephemeral range so
// that outgoing connections of other programs do not take them meanwhile.
// A listening port is taken from such a range too: one read back from a
// bind to port 0 lies in the ephemeral range, where any connect() on the
// machine may take it before the server under test binds it.
inline int freePortRange(int count) {
    static std::mt19937 random(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(time(nullptr)));
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int base = 20000 + static_cast<int>(random() % 12000);
        bool free = true;
        for (int port = base; port < base + count && free; ++port) free = portFree(port);
        if (free) return base;
    }
    return 0;
}

inline std::string sha256Hex(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    std::string hex;
    char two[3];
    for (unsigned char byte : digest) {
        std::snprintf(two, sizeof two, "%02x", byte);
        hex += two;
    }
    return hex;
}

// Bytes that are not text: every value, NULs, CR LF pairs and invalid UTF-8.
inline std::string binaryContent(size_t size, unsigned seed = 7) {
    std::string data(size, '\0');
    std::mt19937 random(seed);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(random() & 0xFF);
    if (size > 4) data.replace(0, 4, std::string("\r\n\0\xff", 4));
    return data;
}

// A plain TCP connection to the server, optionally from a given local address.
class RawFtpClient {
public:
    explicit RawFtpClient(int port, const char* from = nullptr, const char* to = "127.0.0.1") : m_from(from) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = loopback(from);
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = loopback(to);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~RawFtpClient() {
        if (m_fd >= 0) ::close(m_fd);
    }
    RawFtpClient(const RawFtpClient&) = delete;
    RawFtpClient& operator=(const RawFtpClient&) = delete;

    bool connected() const { return m_connected; }
    int fd() const { return m_fd; }

    void sendRaw(const std::string& bytes) { ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    // The next reply line without its CR LF; "<closed>" when the server closed
    // the connection, "<hang>" after the hang guard.
    std::string line() {
        for (;;) {
            const size_t end = m_buffer.find("\r\n");
            if (end != std::string::npos) {
                std::string text = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 2);
                return text;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())) <= 0) return "<hang>";
            char chunk[4096];
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0) return "<closed>";
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    // A whole reply: the lines of a multi-line reply joined by CR LF.
    std::string reply() {
        std::string first = line();
        if (first.size() >= 4 && first[3] == '-') {
            const std::string end = first.substr(0, 3) + " ";
            std::string all = first;
            for (;;) {
                std::string next = line();
                all += "\r\n" + next;
                if (next.rfind(end, 0) == 0 || next[0] == '<') break;
            }
            return all;
        }
        return first;
    }

    std::string command(const std::string& text) {
        sendRaw(text + "\r\n");
        return reply();
    }

    // True when the server closed the connection with nothing more sent.
    bool closedByServer() { return line() == "<closed>"; }

    // Reads the greeting and logs in.
    bool login(const std::string& user, const std::string& password) {
        if (reply().rfind("220 ", 0) != 0) return false;
        if (command("USER " + user).rfind("331", 0) != 0) return false;
        return command("PASS " + password) == "230 User Logged In.";
    }

    // PASV, then a connected data socket (or -1).
    int passiveData() {
        const std::string answer = command("PASV");
        unsigned n[6];
        const size_t open = answer.find('(');
        if (answer.rfind("227 ", 0) != 0 || open == std::string::npos ||
            std::sscanf(answer.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]) != 6) {
            return -1;
        }
        // From the control connection's own address: the server takes no other.
        return connectTo(n[4] * 256 + n[5], m_from);
    }

    static int connectTo(unsigned port, const char* from = nullptr) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = loopback(from);
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = loopback();
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

private:
    const char* m_from = nullptr;
    int m_fd = -1;
    bool m_connected = false;
    std::string m_buffer;
};

inline void sendAllAndClose(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    ::close(fd);
}

// A program run as a child of the test, awaited by its pid.
class ChildProcess {
public:
    // Runs `argv` with standard output and error to `outputFile`; its exit
    // status, or -1 when it did not end within the hang guard (it is killed).
    static int run(const std::vector<std::string>& argv, const std::string& outputFile) {
        ProgramStreams streams = ProgramStreams::outputTo(outputFile);
        streams.inPath = "/dev/null";
        return reapProgramWithin(spawnProgram(argv, streams),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(kHangGuard) * 2);
    }

    static bool onPath(const std::string& program) {
        std::istringstream path(getenv("PATH") != nullptr ? getenv("PATH") : "");
        std::string folder;
        while (std::getline(path, folder, ':')) {
            if (::access((folder + "/" + program).c_str(), X_OK) == 0) return true;
        }
        return false;
    }
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

inline void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Matchers of the core's reports.
inline bool isUploaded(const Message& m) { return m.v1().ftp().has_ftp_uploaded(); }
inline std::function<bool(const Message&)> isFtpLog(FtpLog::Code code) {
    return [code](const Message& m) { return m.v1().ftp().has_ftp_log() && m.v1().ftp().ftp_log().code() == code; };
}

class FtpTest : public ActorTest {
protected:
    void SetUp() override {
        ActorTest::SetUp();
        std::signal(SIGPIPE, SIG_IGN);
        StorageMemFile defaults("agent_config");
        defaults.forEachKey([&](const std::string& key) { m_storage->set(key, defaults.getString(key)); });
        setKey("FtpService.check-pass-delay", "0");
        // The failed-login count is the process's: each test starts clean,
        // with no wait after a wrong password unless it asks for one.
        setKey("LoginGuard.delay", "0");
        FailedLoginGuard::global().clear();
        startSystem();
    }

    void TearDown() override {
        m_core.reset();
        FailedLoginGuard::global().clear();
        m_owner.reset();
        m_reports->clear();
        ActorTest::TearDown();
    }

    ActorRef inboxActor(const std::string& name, std::shared_ptr<Inbox> inbox) {
        return spawn(scripted([inbox](ScriptedActor& actor) {
                         actor.onMessage = [inbox](const MessagePtr& message) {
                             inbox->put(Received{message, Actor::sender()});
                         };
                         actor.onTerminated = [] {};
                     }),
                     name);
    }

    // A core listening on 127.0.0.1 at a port of the test's own, with a data
    // port range of its own and a user "tenant" with password "secret"; a
    // no-transfer limit (seconds) when one is given.
    void startCore(uint32_t maxClients = 50, uint32_t noTransferLimitS = 0) {
        m_owner = inboxActor("CoreOwner", m_reports);
        m_core = std::make_unique<FtpServerCore>();
        m_core->setOwner(m_owner);
        if (noTransferLimitS > 0) m_core->setNoTransferLimit(noTransferLimitS);
        m_core->setPasswordCheckDelay(0);
        m_core->setMaxPasswordTries(3);
        m_port = freePortRange(22);
        ASSERT_NE(m_port, 0);
        m_firstDataPort = m_port + 1;
        ASSERT_TRUE(m_core->setDataPortRange(static_cast<uint16_t>(m_firstDataPort), 20));
        ASSERT_TRUE(m_core->startListening(loopback(), static_cast<uint16_t>(m_port)));
        ASSERT_TRUE(m_core->startAccepting());
        m_user = m_core->addUser("tenant", "secret", "/");
        ASSERT_NE(m_user, nullptr);
        m_core->setUserLimits(m_user, FtpServerCore::kMayStore | FtpServerCore::kMayMakeDirectory, maxClients);
    }

    // A client logged in as "tenant".
    std::unique_ptr<RawFtpClient> loggedIn() {
        auto client = std::make_unique<RawFtpClient>(m_port);
        EXPECT_TRUE(client->login("tenant", "secret"));
        return client;
    }

    // Uploads `data` as `path` through PASV on a logged-in client; the reply
    // after the data connection closed.
    std::string upload(RawFtpClient& client, const std::string& path, const std::string& data) {
        const int data_fd = client.passiveData();
        if (data_fd < 0) return "<no data connection>";
        const std::string opened = client.command("STOR " + path);
        if (opened != "150 Connection accepted.") {
            ::close(data_fd);
            return opened;
        }
        sendAllAndClose(data_fd, data);
        return client.reply();
    }

    Received takeReport(const std::function<bool(const Message&)>& match, std::source_location where = std::source_location::current()) {
        return m_reports->take(match, where);
    }

    std::shared_ptr<Inbox> m_reports = std::make_shared<Inbox>();
    ActorRef m_owner;
    std::unique_ptr<FtpServerCore> m_core;
    FtpServerCore::User* m_user = nullptr;
    int m_port = 0;
    int m_firstDataPort = 0;
};
