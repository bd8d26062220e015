#pragma once
// Runs a piece of the command-line program in a child process, as an operator
// would run it: its exits end only the child. The child's output is read by
// the test; it is stopped by its pid and always reaped.

#include <chrono>
#include <functional>
#include <string>

#include <sys/types.h>

struct ChildResult {
    int status = -1;  // the exit status, or 128 + the signal; -1 when killed at the limit
    std::string output;
};

// body runs in the child with standard input a pipe fed from `input` (so no
// terminal) and standard output and error into the result; its return value
// is the exit status.
ChildResult runInChild(const std::function<int()>& body, const std::string& input = "",
                       std::chrono::milliseconds limit = std::chrono::seconds(60));

// A child on a pseudo-terminal: the test types and reads as the operator.
class PtyChild {
public:
    explicit PtyChild(const std::function<int()>& body);
    ~PtyChild();
    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;

    bool started() const { return m_pid > 0; }

    // Reads until the output after the last text found holds text; false on
    // time-out or end of output.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30));
    void send(const std::string& text);
    // Sends the child a signal, by its pid.
    void signal(int sig);
    // The terminal's present settings: echo of typed text, line input.
    bool echoOn();
    bool canonical();
    // Waits (up to a few seconds) until the child has switched echo or line
    // input to `on`; returns the setting then.
    bool waitForEcho(bool on);
    bool waitForCanonical(bool on);
    // Reads what is left and reaps the child.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
    const std::string& output() const { return m_output; }

private:
    bool readSome(std::chrono::steady_clock::time_point deadline);

    pid_t m_pid = -1;
    int m_master = -1;
    int m_status = -1;
    std::string m_output;
    std::size_t m_mark = 0;
};
