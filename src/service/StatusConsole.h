#pragma once
// The -console status screen: the identity and addresses stored in the main
// registry key, the state of both services and, while the agent runs, its
// link and approval state; redrawn in place every second. S removes or
// re-creates the services, Q leaves with the terminal restored.

#include "platform/ServiceManager.h"

#include <memory>
#include <string>

// What the screen needs of one service row.
struct ConsoleServiceRow {
    std::string serviceName;       // KestoAgent, KestoWatchdog
    std::string upgradeValueName;  // agent-upgrade, watchdog-upgrade
};

struct ConsoleServiceLookup {
    bool found = false;   // the service manager knows the service
    bool queried = false; // its state could be read
    uint32_t state = 0;  // a ServiceState
    int error = 0;        // why not, when not queried
};

// The service manager as the console uses it.
class ConsoleServices {
public:
    virtual ~ConsoleServices() = default;
    virtual bool canControl() = 0;
    virtual ConsoleServiceLookup lookup(const std::string& serviceName) = 0;
    virtual void installAndStart() = 0;
    virtual void uninstall() = 0;
};

class StatusConsole {
public:
    StatusConsole(ConsoleServiceRow agent, ConsoleServiceRow watchdog, std::shared_ptr<ConsoleServices> services,
                  int inputFd = 0, int outputFd = 1);

    // The whole screen as drawn from the top-left corner, clock included.
    std::string drawStatusScreen();
    // The service's state text (coloured); true only for Running. Sets
    // lastServiceFound when the service manager was asked.
    bool printServiceState(std::string& out, const ConsoleServiceRow& row);
    void printConnectionStatus(std::string& out);
    bool lastServiceFound() const { return m_lastServiceFound; }

    // The key loop; never returns: Q ends the process with status 0 after
    // the terminal is restored. Without a terminal (or once it hangs up) it
    // ends with status 1.
    [[noreturn]] void run();

private:
    void write(const std::string& text);
    void consoleError(const char* call, int error, int line);
    std::string clockText();

    ConsoleServiceRow m_agent;
    ConsoleServiceRow m_watchdog;
    std::shared_ptr<ConsoleServices> m_services;
    int m_inputFd;
    int m_outputFd;
    bool m_canControlServices = false;
    bool m_lastServiceFound = false;
    bool m_reportedColumnsError = false;
};
