#pragma once
// A diagnostic-shell child process: the program runs in a session (and
// process group) of its own, standard input from a pipe, standard output
// and standard error into one end of a local stream socket pair (a socket,
// so that the select actor can wait on the other end and no thread has to),
// no other descriptor of this process inherited. Ending it signals the whole group, so helpers the shell started
// cannot keep its output pipe open, and always reaps the child.

#include <Poco/Net/StreamSocket.h>
#include <sys/types.h>

#include <memory>
#include <string>

// An owned descriptor, closed with its last holder.
class OwnedFd {
public:
    explicit OwnedFd(int fd) : m_fd(fd) {}
    ~OwnedFd();
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

class ShellProcess {
public:
    // Time a SIGTERM'd group gets before SIGKILL.
    static constexpr int kGraceMs = 2000;

    // Starts `program` with the single argument `argument`; throws
    // Poco::SystemException when it cannot.
    ShellProcess(const std::string& program, const std::string& argument);
    // Ends the group and reaps the child when not done yet.
    ~ShellProcess();
    ShellProcess(const ShellProcess&) = delete;
    ShellProcess& operator=(const ShellProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // The write end of the shell's standard input.
    int input() const { return m_input->get(); }
    // The reading end of its output, non-blocking, shared with whoever reads it.
    std::shared_ptr<Poco::Net::StreamSocket> output() const { return m_output; }

    // SIGTERM to the group, SIGKILL after the grace time if the child is
    // still there, SIGKILL to whatever is left of the group, then the reap.
    // Blocks up to the grace time; idempotent.
    void terminate();

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
    std::unique_ptr<OwnedFd> m_input;
    std::shared_ptr<Poco::Net::StreamSocket> m_output;
};
