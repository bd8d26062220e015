#pragma once
// Debian's OpenSSH server as a test device on 127.0.0.1: its own folder,
// configuration, host key and log, and a test user of its own (password,
// ed25519 keys with and without passphrase, an RSA key, PAM
// keyboard-interactive). The peer listens on an ephemeral port itself and
// starts one `sshd -i` per accepted connection, in a process group of its
// own, so a test knows every server process by pid, can drop a device's
// TCP connection (shutdown of the accepted socket), and stops what it
// started by pid. The user is removed at the end.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../SpawnedProgram.h"
#include "../TempFolder.h"

namespace terminaltest {

// Runs a tool to its end: `input` on its standard input (nothing when
// empty), its standard output discarded. The exit code.
inline int runCommand(const std::vector<std::string>& args, const std::string& input = std::string()) {
    ProgramStreams streams;
    streams.inPath = "/dev/null";
    streams.outPath = "/dev/null";
    return runProgram(args, streams, nullptr, input);
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    {
        std::ofstream out(path, std::ios::trunc);
        out << text;
    }
    ::chmod(path.c_str(), mode);
}

struct SshdOptions {
    // Host key type for ssh-keygen -t.
    std::string hostKeyType = "ed25519";
    // Extra configuration lines.
    std::string extraConfig;
    // Let the user in with an empty password and no method ("none").
    bool emptyPassword = false;
    std::string logLevel = "VERBOSE";
};

class SshdPeer {
public:
    // A set-up that fails part way removes what it made (user, folder,
    // sockets) before the error goes on to the test.
    explicit SshdPeer(SshdOptions options = SshdOptions()) : m_options(std::move(options)) {
        try {
            setUp();
        } catch (...) {
            release();
            throw;
        }
    }

    ~SshdPeer() {
        char byte = 1;
        ssize_t ignored = ::write(m_wake[1], &byte, 1);
        (void)ignored;
        m_acceptor.join();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (const Server& server : m_servers) {
                ::kill(-server.pid, SIGKILL);
                waitProgram(server.pid);
                ::close(server.socket);
            }
        }
        release();
    }

private:
    void setUp() {
        ::mkdir("/run/sshd", 0755);
        m_scratch = std::make_unique<TempFolder>("kesto-sshd");
        m_dir = m_scratch->path().string();
        ::chmod(m_dir.c_str(), 0755);
        static std::atomic<int> counter{0};
        m_user = "kt" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
        m_password = m_options.emptyPassword ? std::string() : "Pw-" + m_user + "-9";
        keygen(m_options.hostKeyType, "", m_dir + "/host_key");
        keygen("ed25519", "", m_dir + "/user_ed25519");
        keygen("ed25519", "pp-secret", m_dir + "/user_ed25519_pp");
        keygen("rsa", "", m_dir + "/user_rsa");
        std::string authorized = readFile(m_dir + "/user_ed25519.pub") + readFile(m_dir + "/user_ed25519_pp.pub") +
                                 readFile(m_dir + "/user_rsa.pub");
        writeFile(m_dir + "/authorized_keys", authorized, 0644);
        const std::string home = m_dir + "/home";
        ::mkdir(home.c_str(), 0755);
        if (runCommand({"useradd", "-M", "-d", home, "-s", "/bin/sh", m_user}) != 0) {
            throw std::runtime_error("useradd failed");
        }
        m_userAdded = true;
        if (struct passwd* entry = ::getpwnam(m_user.c_str())) {
            if (::chown(home.c_str(), entry->pw_uid, entry->pw_gid) != 0) throw std::runtime_error("chown");
        }
        if (m_options.emptyPassword) {
            runCommand({"passwd", "-d", m_user});
        } else {
            runCommand({"chpasswd"}, m_user + ":" + m_password + "\n");
        }
        std::string config = "HostKey " + m_dir + "/host_key\n" + "PidFile none\n" + "UsePAM yes\n" +
                             "PasswordAuthentication yes\n" + "KbdInteractiveAuthentication yes\n" +
                             "PubkeyAuthentication yes\n" + "AuthorizedKeysFile " + m_dir + "/authorized_keys\n" +
                             "StrictModes no\n" + "AllowUsers " + m_user + "\n" + "LogLevel " + m_options.logLevel + "\n" +
                             "PrintMotd no\n" + "Banner none\n" + (m_options.emptyPassword ? "PermitEmptyPasswords yes\n" : "") +
                             m_options.extraConfig;
        writeFile(m_dir + "/sshd_config", config, 0644);
        for (uint32_t host : {0x7f000001u, 0x7f000002u}) {
            int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(host);
            if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(listener, 16) != 0) {
                ::close(listener);
                throw std::runtime_error("listen");
            }
            socklen_t length = sizeof address;
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
            m_listeners.push_back(listener);
            m_ports.push_back(ntohs(address.sin_port));
        }
        if (::pipe2(m_wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        m_acceptor = std::thread([this] { acceptLoop(); });
    }

    // Everything but the acceptor thread and the servers it started.
    void release() {
        for (int listener : m_listeners) ::close(listener);
        m_listeners.clear();
        for (int& end : m_wake) {
            if (end >= 0) ::close(end);
            end = -1;
        }
        if (m_userAdded) runCommand({"userdel", "-f", m_user});
        m_userAdded = false;
        m_scratch.reset();
        m_dir.clear();
    }

public:

    // The port on 127.0.0.1, or (second = true) the one on 127.0.0.2: two
    // addresses of one device.
    int port(bool second = false) const { return m_ports[second ? 1 : 0]; }
    const std::string& user() const { return m_user; }
    const std::string& password() const { return m_password; }
    const std::string& dir() const { return m_dir; }
    std::string key(const std::string& name) const { return readFile(m_dir + "/" + name); }
    std::string log() const { return readFile(m_dir + "/sshd.log"); }

    size_t connections() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_servers.size();
    }

    // Drops every accepted connection at the TCP level, as a device that
    // goes away.
    void dropConnections() {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const Server& server : m_servers) ::shutdown(server.socket, SHUT_RDWR);
    }

private:
    struct Server {
        pid_t pid;
        int socket;
    };

    static void keygen(const std::string& type, const std::string& passphrase, const std::string& path) {
        if (runCommand({"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-f", path}) != 0) {
            throw std::runtime_error("ssh-keygen failed");
        }
    }

    void acceptLoop() {
        for (;;) {
            pollfd entries[3] = {{m_wake[0], POLLIN, 0}, {m_listeners[0], POLLIN, 0}, {m_listeners[1], POLLIN, 0}};
            if (::poll(entries, 3, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (entries[0].revents) return;
            const int ready = entries[1].revents ? m_listeners[0] : m_listeners[1];
            int connection = ::accept4(ready, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            ProgramStreams streams;
            streams.inFd = connection;
            streams.outFd = connection;
            streams.ownSession = true;
            const std::string config = m_dir + "/sshd_config";
            const std::string log = m_dir + "/sshd.log";
            const pid_t pid = spawnProgram({"/usr/sbin/sshd", "-i", "-f", config, "-E", log}, streams);
            if (pid < 0) {
                ::close(connection);
                continue;
            }
            std::lock_guard<std::mutex> guard(m_lock);
            m_servers.push_back({pid, connection});
        }
    }

    SshdOptions m_options;
    std::unique_ptr<TempFolder> m_scratch;
    std::string m_dir;
    std::string m_user;
    std::string m_password;
    bool m_userAdded = false;
    std::vector<int> m_listeners;
    std::vector<int> m_ports;
    int m_wake[2] = {-1, -1};
    std::thread m_acceptor;
    std::mutex m_lock;
    std::vector<Server> m_servers;
};

}  // namespace terminaltest
