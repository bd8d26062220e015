#pragma once
// The agent in a process of its own (the agent_driver program) against the
// test cloud: started by pid with short timers and a fresh state folder,
// stopped by pid and always reaped. Its log goes to a file the test prints
// when a case fails.

#include "BuildPaths.h"
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../SpawnedProgram.h"
#include "../TempFolder.h"
#include "agentlib/core/StorageFsys.h"

// Timers short enough for a scenario to play out in seconds.
inline std::map<std::string, std::string> shortAgentTimers() {
    return {
        {"min-backoff-skew", "0"},
        {"max-backoff-skew", "0"},
        {"min-backoff-interval", "100"},
        {"max-backoff-interval", "500"},
        {"retry-websocket.interval", "100"},
        {"quick-disconnect-max-backoff", "500"},
        {"unauthorized-backoff", "300"},
        {"forbidden-backoff", "300"},
        {"WebSocket.send-period", "50"},
        {"WebSocket.ping-interval", "500"},
        // Long enough that a loaded machine's late pongs do not restart the link.
        {"ping.interval", "1000"},
        {"ping.max-missed", "3"},
        {"websocket.receive-timeout", "3"},
        {"websocket-connection-time.minimum", "1"},
        {"old-actors-delay", "2000"},
        {"Agent.performance-report-interval", "300"},
        {"Agent.keep-half-closed-duration", "500"},
        {"bad-agent-id-delay", "200"},
        {"HealthMonitor.enable", "0"},
        {"agent-type", "LinuxService"},
        {"proxy-type", ""},
    };
}

class AgentDriverProcess {
public:
    AgentDriverProcess() = default;
    ~AgentDriverProcess() { stop(); }

    AgentDriverProcess(const AgentDriverProcess&) = delete;
    AgentDriverProcess& operator=(const AgentDriverProcess&) = delete;

    // NAME=value entries the process gets on top of this one's environment
    // from its next start on: e.g. SSL_CERT_FILE, so that it trusts a TLS
    // test cloud's CA while this process's own trust stays as it is.
    void setEnvironment(std::vector<std::string> entries) { m_environment = std::move(entries); }

    // Starts the driver for tenant domain `domain` at `url`.
    bool start(const std::string& url, const std::string& domain, const std::string& secret,
               const std::map<std::string, std::string>& settings, const std::vector<std::string>& extra = {}) {
        m_domain = domain;
        std::vector<std::string> args = {build_paths::agentDriver(), "--url",   url,  "--domain", domain,
                                         "--secret",         secret,    "--state", m_dir};
        for (const auto& [key, value] : settings) {
            args.push_back("--set");
            args.push_back(key + "=" + value);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        // Appended to: the log of every start of the driver stays.
        ProgramStreams streams = ProgramStreams::outputTo(m_dir + "/driver.log");
        streams.appendOutput = true;
        streams.environment = m_environment;
        m_pid = spawnProgram(args, streams);
        return m_pid > 0;
    }

    // Waits for the process to end by itself; its wait status, or -1 when it
    // still runs after `limit`.
    int waitExit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        if (m_pid <= 0) return m_status;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            const pid_t done = waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                m_pid = -1;
                m_status = status;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    pid_t pid() const { return m_pid; }

    bool running() {
        if (m_pid <= 0) return false;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            m_status = status;
            return false;
        }
        return true;
    }

    void stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        m_status = status;
    }

    // A value of the domain's status storage ("" when not written yet).
    std::string status(const std::string& key, const std::string& domain = "") const {
        StorageFsys storage(m_dir + "/" + (domain.empty() ? m_domain : domain) + "/status");
        std::string value;
        storage.tryGetString(key, value);
        return value;
    }

    // Waits until the status value is `expected`.
    bool waitForStatus(const std::string& key, const std::string& expected,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (status(key) == expected) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string log() const {
        std::ifstream in(m_dir + "/driver.log");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }

    // Waits until the driver's log, read as a whole, satisfies `ready`.
    bool waitForLog(const std::function<bool(const std::string&)>& ready,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (ready(log())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    const std::string& dir() const { return m_dir; }

private:
    // The program's state; removed after the destructor stopped the program.
    TempFolder m_folder{"agent-driver"};
    std::string m_dir = m_folder.path().string();
    std::string m_domain;
    std::vector<std::string> m_environment;
    pid_t m_pid = -1;
    int m_status = -1;
};
