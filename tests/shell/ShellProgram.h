#pragma once
// The built program run as an operator runs the diagnostic shell: with a
// private registry (install and log folders of the test's own), through
// pipes (-cmd, or -shell fed from a pipe) or on a pseudo-terminal. Each run
// is started and, when it outlives its limit, killed by its pid, and always
// reaped.

#include "BuildPaths.h"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/TestRegistryRoot.h"
#include "SpawnedProgram.h"
#include "service/AgentRegistry.h"

namespace shelltest {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::seconds kRunLimit{120};

struct ProgramRun {
    int status = -1;  // exit status, or 128 + signal, or -1 when killed at the limit
    std::string out;
    std::string err;
};

// The environment with `extra` set on top.
inline std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
    return ::environmentWith(entries);
}

// Runs `program args` with `input` on standard input (then end of input).
inline ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                             const std::string& input = "", const std::map<std::string, std::string>& env = {},
                             const std::string& folder = "", std::chrono::seconds limit = kRunLimit) {
    ProgramRun run;
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return run;
    ProgramStreams streams;
    streams.inFd = in[0];
    streams.outFd = out[1];
    streams.errFd = err[1];
    streams.folder = folder;
    for (const auto& [name, value] : env) streams.environment.push_back(name + "=" + value);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = spawnProgram(argv, streams);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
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
    run.status = reapProgramBy(pid, deadline);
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
        std::filesystem::create_symlink(build_paths::serviceProgram(), m_install + "/KestoAgentService");
        setRegistryString("install-dir", m_install);
        setRegistryString("log-dir", m_logDir);
    }

    std::map<std::string, std::string> env() const { return {{"KESTO_REGISTRY_ROOT", m_registry.root()}}; }

    ProgramRun cmd(const std::string& text, const std::map<std::string, std::string>& extraEnv = {}) {
        auto all = env();
        all.insert(extraEnv.begin(), extraEnv.end());
        return runProgram(build_paths::serviceProgram(), {"-cmd", text}, "", all, m_work);
    }
    ProgramRun shell(const std::string& input) {
        return runProgram(build_paths::serviceProgram(), {"-shell"}, input, env(), m_work);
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
