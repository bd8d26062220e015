#pragma once
// The built program on a pseudo-terminal (kept apart from ShellProgram.h:
// the terminal headers' macros clash with generated message names).

#include <pty.h>

#include "shell/ShellProgram.h"

namespace shelltest {

// The program on a pseudo-terminal: the test reads and types as the operator.
class PtyProgram {
public:
    PtyProgram(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> envp = environmentWith(env);
        auto argvp = execPointers(argv);
        auto envpp = execPointers(envp);
        m_pid = ::forkpty(&m_master, nullptr, nullptr, nullptr);
        if (m_pid == 0) {
            ::execve(program.c_str(), argvp.data(), envpp.data());
            ::_exit(127);
        }
    }
    ~PtyProgram() {
        if (m_pid > 0 && m_status == kRunning) {
            stopProgram(m_pid, SIGKILL);
        }
        if (m_master >= 0) ::close(m_master);
    }
    PtyProgram(const PtyProgram&) = delete;
    PtyProgram& operator=(const PtyProgram&) = delete;

    bool started() const { return m_pid > 0; }

    // Reads until the output after the mark holds `text`; moves the mark past it.
    bool waitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const Clock::time_point deadline = Clock::now() + limit;
        for (;;) {
            const std::size_t at = m_output.find(text, m_mark);
            if (at != std::string::npos) {
                m_mark = at + text.size();
                return true;
            }
            if (Clock::now() > deadline || !readSome(deadline)) return false;
        }
    }
    // The output between the mark before the last waitFor and its text.
    std::string since(std::size_t from) const { return m_output.substr(from, m_mark - from); }
    std::size_t mark() const { return m_mark; }

    void type(const std::string& text) { (void)!::write(m_master, text.data(), text.size()); }

    int wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
        const Clock::time_point deadline = Clock::now() + limit;
        while (readSome(deadline)) {
        }
        m_status = reapProgramBy(m_pid, deadline);
        return m_status;
    }
    const std::string& output() const { return m_output; }

private:
    static constexpr int kRunning = -2;

    bool readSome(Clock::time_point deadline) {
        pollfd ready{m_master, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n <= 0) return false;
        m_output.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t m_pid = -1;
    int m_master = -1;
    int m_status = kRunning;
    std::string m_output;
    std::size_t m_mark = 0;
};

}  // namespace shelltest
