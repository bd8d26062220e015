#pragma once
// Private service folders for one test: KESTO_STATE_DIR and KESTO_RUN_DIR
// name fresh folders under /tmp while the object lives, so no test touches
// the machine's /var/lib/kesto or /run/kesto. Also makes the test process
// the reaper of the detached services it starts, so each is waited for by
// pid.

#include "TempFolder.h"
#include "platform/ServiceManager.h"
#include "FileText.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

class ServiceTestFolders {
public:
    ServiceTestFolders() : m_scratch("kesto-services") {
        m_folder = m_scratch.path().string();
        ::setenv("KESTO_STATE_DIR", (m_folder + "/state").c_str(), 1);
        ::setenv("KESTO_RUN_DIR", (m_folder + "/run").c_str(), 1);
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        setServiceManager(nullptr);
    }
    ~ServiceTestFolders() {
        ::unsetenv("KESTO_STATE_DIR");
        ::unsetenv("KESTO_RUN_DIR");
    }
    ServiceTestFolders(const ServiceTestFolders&) = delete;
    ServiceTestFolders& operator=(const ServiceTestFolders&) = delete;

    const std::string& folder() const { return m_folder; }

private:
    TempFolder m_scratch;
    std::string m_folder;
};

// Polls a condition that another process makes true (a file it writes).
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The exit status of a process this one reaps (a child, or an orphan under
// the subreaper); -1 when it did not end in time (it is then killed and
// reaped anyway), or when there is no such process any more (reaped
// already). A number that is not this process's child is never killed: it
// may be another process's by then.
inline int reapProcess(int pid, int timeoutMs = 20000) {
    int status = 0;
    bool notOurs = false;
    bool gone = false;
    const bool ended = waitFor(
        [&] {
            const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
            if (reaped == pid) return true;
            // Not a child: reaped already, or an orphan not yet handed over.
            notOurs = reaped == -1 && errno == ECHILD;
            gone = notOurs && ::kill(pid, 0) != 0 && errno == ESRCH;
            return gone;
        },
        timeoutMs);
    if (gone) return -1;
    if (!ended) {
        if (notOurs) return -1;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// The processes still running whose parent is this one: children and the
// orphans handed to it as subreaper. Zombies are reaped on the way.
inline std::vector<int> liveChildProcesses() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::vector<int> live;
    const int self = static_cast<int>(::getpid());
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        int parent = 0;
        if (!(rest >> state >> parent)) continue;
        if (parent == self && state != 'Z' && state != 'X') live.push_back(std::stoi(name));
    }
    return live;
}

// Ends whatever liveChildProcesses() finds (SIGTERM; SIGKILL for one that
// takes over 10 s), again while ending them leaves new ones, and returns what
// it found with each one's command line, empty when nothing was left: a
// service left running would write into a removed test folder.
inline std::string endLeftoverChildren() {
    std::string found;
    for (int round = 0; round < 10; ++round) {
        const auto live = liveChildProcesses();
        if (live.empty()) break;
        for (const int pid : live) {
            std::string command = readFileText("/proc/" + std::to_string(pid) + "/cmdline");
            std::replace(command.begin(), command.end(), '\0', ' ');
            found += std::to_string(pid) + " " + command + "\n";
            ::kill(pid, SIGTERM);
        }
        // Killed by reapProcess once 10 s have passed.
        for (const int pid : live) reapProcess(pid, 10000);
    }
    return found;
}
