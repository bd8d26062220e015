#pragma once
// A test peer program (logger, rsyslogd, syslog-ng) run from an argument
// vector without a shell, stopped by its pid and reaped.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

class PeerProcess {
public:
    PeerProcess() = default;
    // Starts `argv` with `env` added to the environment; pid() is -1 when
    // the program could not be started.
    explicit PeerProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> environment(env);
        for (char** e = environ; *e; ++e) environment.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&m_pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) m_pid = -1;
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess() { stop(); }

    pid_t pid() const { return m_pid; }

    // Waits for the program to end by itself; its exit status, or -1.
    int wait() {
        if (m_pid <= 0) return -1;
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // SIGTERM to this pid, then reaped.
    void stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

// Runs a short-lived program to its end; its exit status.
inline int runPeer(const std::vector<std::string>& argv) { return PeerProcess(argv).wait(); }
