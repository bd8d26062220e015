#pragma once
// A scripted SSH device (paramiko, Debian's python3-paramiko) on 127.0.0.1
// for what sshd cannot be made to do on demand: multi-prompt logins, a
// disconnect in the middle of a session, refused terminal, shell or channel.
// The script picks its own port and prints it; the peer is a child of the
// test, killed and reaped by its pid, and its folder removed.

#include "BuildPaths.h"
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "terminal/SshdPeer.h"

namespace terminaltest {

class ParamikoPeer {
public:
    static constexpr const char* kUser = "device-user";
    static constexpr const char* kPassword = "Device-Pw-5";

    explicit ParamikoPeer(const std::string& mode) {
        try {
            start(mode);
        } catch (...) {
            release();
            throw;
        }
    }
    ~ParamikoPeer() { release(); }
    ParamikoPeer(const ParamikoPeer&) = delete;
    ParamikoPeer& operator=(const ParamikoPeer&) = delete;

    int port() const { return m_port; }

private:
    void start(const std::string& mode) {
        m_scratch = std::make_unique<TempFolder>("kesto-paramiko");
        m_dir = m_scratch->path().string();
        const std::string key = m_dir + "/host_key";
        if (runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}) != 0) {
            throw std::runtime_error("ssh-keygen failed");
        }
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        ProgramStreams streams;
        streams.outFd = out[1];
        const std::string script = std::string(build_paths::testFixtures()) + "/terminal/paramiko_server.py";
        m_pid = spawnProgram({"/usr/bin/python3", script, mode, kUser, kPassword, key}, streams);
        ::close(out[1]);
        if (m_pid < 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start the paramiko server");
        }
        // "PORT n" once it listens (python and paramiko take a while to load).
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{out[0], POLLIN, 0};
            if (::poll(&entry, 1, 1000) <= 0) continue;
            char chunk[64];
            const ssize_t n = ::read(out[0], chunk, sizeof chunk);
            if (n <= 0) break;
            text.append(chunk, static_cast<size_t>(n));
        }
        ::close(out[0]);
        if (text.rfind("PORT ", 0) != 0) throw std::runtime_error("paramiko server did not start: " + text);
        m_port = std::atoi(text.c_str() + 5);
    }

    void release() {
        if (m_pid > 0) {
            stopProgram(m_pid, SIGKILL);
            m_pid = -1;
        }
        m_scratch.reset();
        m_dir.clear();
    }

    std::unique_ptr<TempFolder> m_scratch;
    std::string m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
};

}  // namespace terminaltest
