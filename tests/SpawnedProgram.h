#pragma once
// A program that a test or a benchmark runs as its child (a peer daemon, a
// client, a tool): started from an argument vector without a shell, its
// standard streams set up as asked, awaited or stopped by its pid alone.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

// Where the child's standard streams go and what it gets besides the
// parent's own environment. A stream left alone is the parent's.
struct ProgramStreams {
    // A descriptor of the parent (a pipe's end) becomes the stream; else a
    // path is opened for it (input read-only; output created or emptied,
    // mode 0600).
    int inFd = -1;
    std::string inPath;
    int outFd = -1;
    std::string outPath;
    int errFd = -1;
    std::string errPath;
    // Standard error goes where standard output goes.
    bool errToOut = false;
    // Output paths are appended to instead of emptied.
    bool appendOutput = false;
    // NAME=value entries set on top of the parent's environment.
    std::vector<std::string> environment;
    // The folder the child starts in; the parent's when empty.
    std::string folder;
    // The child leads a process group of its own (its pid), so that one
    // signal reaches the children it starts too.
    bool ownProcessGroup = false;
    // The child leads a session of its own (and so a process group), with
    // no controlling terminal.
    bool ownSession = false;

    // Both output streams to `path`.
    static ProgramStreams outputTo(const std::string& path) {
        ProgramStreams streams;
        streams.outPath = path;
        streams.errToOut = true;
        return streams;
    }
    // Both output streams discarded.
    static ProgramStreams quiet() { return outputTo("/dev/null"); }
};

// The exit status; 128 + the signal that ended it; -1 otherwise.
inline int exitCodeOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

// The parent's environment with `extra` ("NAME=value") set on top.
inline std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('=') + 1);
        bool replaced = false;
        for (const std::string& e : extra) replaced = replaced || e.compare(0, name.size(), name) == 0;
        if (!replaced) environment.push_back(text);
    }
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
}

// Pointers to the texts, then a null one, for the exec family.
inline std::vector<char*> execPointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Starts argv[0] (searched on PATH when it holds no '/'); its pid, or -1.
inline pid_t spawnProgram(const std::vector<std::string>& argv, const ProgramStreams& streams = {}) {
    if (argv.empty()) return -1;
    std::vector<std::string> arguments(argv);
    std::vector<std::string> environment = environmentWith(streams.environment);
    std::vector<char*> args = execPointers(arguments);
    std::vector<char*> envp = execPointers(environment);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto stream = [&](int target, int fd, const std::string& path, int flags) {
        if (fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, fd, target);
        } else if (!path.empty()) {
            posix_spawn_file_actions_addopen(&actions, target, path.c_str(), flags, 0600);
        }
    };
    stream(0, streams.inFd, streams.inPath, O_RDONLY);
    const int outputFlags = O_WRONLY | O_CREAT | (streams.appendOutput ? O_APPEND : O_TRUNC);
    stream(1, streams.outFd, streams.outPath, outputFlags);
    if (streams.errToOut) {
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        stream(2, streams.errFd, streams.errPath, outputFlags);
    }
    if (!streams.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, streams.folder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (streams.ownProcessGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    if (streams.ownSession) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits until the child ends; its exit code (exitCodeOf), -1 for no child.
inline int waitProgram(pid_t pid) {
    if (pid <= 0) return -1;
    int status = 0;
    pid_t done = -1;
    while ((done = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return done == pid ? exitCodeOf(status) : -1;
}

// Waits (on the process's descriptor, no polling) until the child ends or
// the deadline passes; past it the child is killed. Its exit code; -1 when
// it had to be killed.
inline int reapProgramBy(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    if (pid <= 0) return -1;
    bool killed = false;
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process >= 0) {
        pollfd ended{process, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (::poll(&ended, 1, static_cast<int>(left > 0 ? left : 0)) == 0) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        ::close(process);
    }
    const int code = waitProgram(pid);
    return killed ? -1 : code;
}

inline int reapProgramWithin(pid_t pid, std::chrono::milliseconds limit) {
    return reapProgramBy(pid, std::chrono::steady_clock::now() + limit);
}

// Sends the child `sig` by its pid and reaps it.
inline void stopProgram(pid_t pid, int sig = SIGTERM) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    waitProgram(pid);
}

// A child that is stopped and reaped when it goes out of scope, unless it
// ended or was awaited before.
class SpawnedProgram {
public:
    SpawnedProgram() = default;
    // pid() is -1 when the program could not be started. With `inputPipe`,
    // its standard input is a pipe held here: it ends by itself once stop()
    // closes the pipe.
    explicit SpawnedProgram(const std::vector<std::string>& argv, ProgramStreams streams = {},
                            bool inputPipe = false) {
        int fds[2] = {-1, -1};
        // Close-on-exec, so that no later child keeps this one's standard
        // input open (dup2 clears the flag on the child's own copy).
        if (inputPipe && ::pipe2(fds, O_CLOEXEC) == 0) streams.inFd = fds[0];
        m_pid = spawnProgram(argv, streams);
        if (fds[0] >= 0) ::close(fds[0]);
        m_input = fds[1];
    }
    SpawnedProgram(const SpawnedProgram&) = delete;
    SpawnedProgram& operator=(const SpawnedProgram&) = delete;
    ~SpawnedProgram() { stop(); }

    pid_t pid() const { return m_pid; }

    // Waits for the program to end by itself; its exit code, or -1.
    int wait() {
        const int code = waitProgram(m_pid);
        m_pid = -1;
        return code;
    }

    // Closes the input pipe and waits for the end; without one, SIGTERM to
    // this pid, then reaped.
    void stop() {
        if (m_input >= 0) {
            ::close(m_input);
            m_input = -1;
            wait();
        }
        stopProgram(m_pid);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
};

// Runs a program to its end: `input` (when not empty) on its standard
// input, then closed; both output streams into `output` when it is given.
// Other streams as in `streams`. The exit code, or -1 when it did not start.
inline int runProgram(const std::vector<std::string>& argv, ProgramStreams streams = {},
                      std::string* output = nullptr, const std::string& input = std::string()) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    // Close-on-exec, so that no other child keeps a pipe's end open (the
    // child's own copy loses the flag with dup2).
    if (!input.empty()) {
        if (::pipe2(in, O_CLOEXEC) != 0) return -1;
        streams.inFd = in[0];
    }
    if (output != nullptr && ::pipe2(out, O_CLOEXEC) == 0) {
        streams.outFd = out[1];
        streams.errToOut = true;
    }
    const pid_t pid = spawnProgram(argv, streams);
    for (int fd : {in[0], out[1]}) {
        if (fd >= 0) ::close(fd);
    }
    if (in[1] >= 0) {
        if (pid > 0) (void)!::write(in[1], input.data(), input.size());
        ::close(in[1]);
    }
    if (out[0] >= 0) {
        char buffer[4096];
        ssize_t n = 0;
        while (pid > 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0) {
            output->append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
    }
    return waitProgram(pid);
}
