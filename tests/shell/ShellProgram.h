#pragma once
// The built program run as an operator runs the diagnostic shell: with a
// private registry (install and log folders of the test's own), through
// pipes (-cmd, or -shell fed from a pipe) or on a pseudo-terminal. Each run
// is started and, when it outlives its limit, killed by its pid, and always
// reaped.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/TestRegistryRoot.h"
#include "service/AgentRegistry.h"

extern char** environ;

namespace shelltest {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::seconds kRunLimit{120};

struct ProgramRun {
    int status = -1;  // exit status, or 128 + signal, or -1 when killed at the limit
    std::string out;
    std::string err;
};

inline std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// The environment with `extra` ("NAME=value") set on top.
inline std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        if (extra.count(name) == 0) env.push_back(text);
    }
    for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
    return env;
}

// Waits (on the process's descriptor, no polling) until the child ends or
// the deadline passes; then kills it. Its status, -1 when killed.
inline int reap(pid_t pid, Clock::time_point deadline, bool& killed) {
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process >= 0) {
        pollfd ended{process, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (::poll(&ended, 1, static_cast<int>(std::max<int64_t>(left, 0))) == 0) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        ::close(process);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (killed) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Runs `program args` with `input` on standard input (then end of input).
inline ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                             const std::string& input = "", const std::map<std::string, std::string>& env = {},
                             const std::string& folder = "", std::chrono::seconds limit = kRunLimit) {
    ProgramRun run;
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp = environmentWith(env);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, pointers(argv).data(),
                                    pointers(envp).data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return run;
    }
    const Clock::time_point deadline = Clock::now() + limit;
    std::size_t written = 0;
    int inFd = in[1];
    if (input.empty()) {
        ::close(inFd);
        inFd = -1;
    }
    bool outOpen = true, errOpen = true;
    char buffer[8192];
    while ((outOpen || errOpen) && Clock::now() < deadline) {
        pollfd fds[3] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}, {inFd, POLLOUT, 0}};
        if (::poll(fds, 3, 1000) <= 0) continue;
        if (fds[2].revents != 0 && inFd >= 0) {
            const ssize_t n = ::write(inFd, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if (n < 0 || written == input.size()) {
                ::close(inFd);
                inFd = -1;
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                (i == 0 ? outOpen : errOpen) = false;
            } else {
                (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    if (inFd >= 0) ::close(inFd);
    ::close(out[0]);
    ::close(err[0]);
    bool killed = false;
    run.status = reap(pid, deadline, killed);
    return run;
}

// Private install and log folders in a private registry.
class ShellProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_install = m_registry.folder() + "/install";
        m_logDir = m_registry.folder() + "/log";
        m_work = m_registry.folder() + "/work";
        for (const std::string& folder : {m_install, m_logDir, m_work}) std::filesystem::create_directories(folder);
        std::filesystem::create_symlink(KESTO_SERVICE_PROGRAM, m_install + "/KestoAgentService");
        setRegistryString("install-dir", m_install);
        setRegistryString("log-dir", m_logDir);
    }

    std::map<std::string, std::string> env() const { return {{"KESTO_REGISTRY_ROOT", m_registry.root()}}; }

    ProgramRun cmd(const std::string& text, const std::map<std::string, std::string>& extraEnv = {}) {
        auto all = env();
        all.insert(extraEnv.begin(), extraEnv.end());
        return runProgram(KESTO_SERVICE_PROGRAM, {"-cmd", text}, "", all, m_work);
    }
    ProgramRun shell(const std::string& input) {
        return runProgram(KESTO_SERVICE_PROGRAM, {"-shell"}, input, env(), m_work);
    }

    void writeLog(const std::string& name, const std::string& text) {
        std::ofstream(m_logDir + "/" + name, std::ios::binary) << text;
    }

    TestRegistryRoot m_registry;
    std::string m_install;
    std::string m_logDir;
    std::string m_work;
};

// Numbered lines "line 1" … "line n", each with a line end.
inline std::string numberedLines(int n, const std::string& prefix = "line ") {
    std::string text;
    for (int i = 1; i <= n; ++i) text += prefix + std::to_string(i) + "\n";
    return text;
}

inline std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace shelltest
