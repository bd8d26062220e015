#include "service/StatusConsole.h"

#include "agentlib/core/Fatal.h"
#include "platform/Terminal.h"
#include "service/AgentRegistry.h"
#include "service/StoredProxy.h"
#include "service/InstalledPaths.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <unistd.h>

namespace {

std::string coloured(const char* colour, const std::string& text) {
    return std::string(colour) + text + ansi::kDefaultColour;
}

// One screen line: the text, then whatever an earlier, longer text left there
// is cleared.
void addLine(std::string& out, const std::string& text) {
    out += text;
    out += ansi::kClearToEndOfLine;
    out += "\n";
}

// The status key of the tenant's domain: "<key>\<prefix>\status".
bool statusDword(const std::string& prefix, const std::string& name, int32_t& value, int& error) {
    try {
        const auto stored = registryStore()->value(std::string(kAgentRegistryKey) + "\\" + prefix + "\\status", name);
        if (!stored || stored->type != RegistryType::Dword) {
            error = ENOENT;
            return false;
        }
        value = static_cast<int32_t>(stored->dword);
        return true;
    } catch (const std::exception&) {
        error = EIO;
        return false;
    }
}

}  // namespace

StatusConsole::StatusConsole(ConsoleServiceRow agent, ConsoleServiceRow watchdog,
                             std::shared_ptr<ConsoleServices> services, int inputFd, int outputFd)
    : m_agent(std::move(agent)),
      m_watchdog(std::move(watchdog)),
      m_services(std::move(services)),
      m_inputFd(inputFd),
      m_outputFd(outputFd) {
    m_canControlServices = m_services->canControl();
}

void StatusConsole::write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(m_outputFd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        done += static_cast<std::size_t>(wrote);
    }
}

void StatusConsole::consoleError(const char* call, int error, int line) {
    char text[160];
    std::snprintf(text, sizeof text, "%s:Error %lu from %s    on line %d\n", "Console",
                  static_cast<unsigned long>(error), call, line);
    write(text);
}

bool StatusConsole::printServiceState(std::string& out, const ConsoleServiceRow& row) {
    if (!isInstalled()) {
        out += "Not installed";
        return false;
    }
    if (!getRegistryString(row.upgradeValueName).empty()) {
        out += "Updating";
        return false;
    }
    const ConsoleServiceLookup lookup = m_services->lookup(row.serviceName);
    if (!lookup.found) {
        m_lastServiceFound = false;
        out += coloured(ansi::kRed, "Not Running");
        return false;
    }
    m_lastServiceFound = true;
    if (!lookup.queried) {
        out += "Unknown (query " + std::to_string(lookup.error) + ")";
        return false;
    }
    switch (lookup.state) {
    case kServiceStopped: out += "Stopped"; return false;
    case kServiceStartPending:
    case kServiceContinuePending: out += "Starting"; return false;
    case kServiceStopPending: out += "Stopping"; return false;
    case kServiceRunning: out += coloured(ansi::kGreen, "Running"); return true;
    case kServicePausePending:
    case kServicePaused: out += "Paused"; return false;
    default: out += "Unknown (status " + std::to_string(lookup.state) + ")"; return false;
    }
}

void StatusConsole::printConnectionStatus(std::string& out) {
    const std::string url = getRegistryString("tenant-url");
    const auto dot = url.find('.');
    const auto slash = url.find('/');
    if (dot == std::string::npos || slash == std::string::npos || dot < slash || slash + 2 > dot) {
        out += ", unknown tenant domain prefix";
        return;
    }
    const std::string prefix = url.substr(slash + 2, dot - slash - 2);
    out += ", ";
    int32_t quality = 3;
    int32_t value = 0;
    int error = 0;
    if (!statusDword(prefix, "connectionQuality", quality, error)) quality = 3;
    if (!statusDword(prefix, "connectionState", value, error)) {
        out += "Connection status unknown (" + std::to_string(error) + ")";
    } else if (value == 0) {
        out += "Disconnected";
    } else if (value == 1) {
        out += coloured(quality == 1 ? ansi::kYellow : quality == 2 ? ansi::kRed : ansi::kGreen, "Connected");
    } else {
        out += "Connection status unknown";
    }
    out += ", ";
    if (!statusDword(prefix, "approvalState", value, error)) {
        out += "Approval status unknown (" + std::to_string(error) + ")";
    } else if (value == 1) {
        out += coloured(ansi::kRed, "Not Approved");
    } else if (value == 2) {
        out += coloured(ansi::kGreen, "Approved");
    } else {
        out += "Approval status unknown";
    }
}

std::string StatusConsole::clockText() {
    char text[81] = {};
    const std::time_t now = std::time(nullptr);
    struct tm utc {};
    ::gmtime_r(&now, &utc);
    const std::size_t length = std::strftime(text, sizeof text, "%c", &utc);
    if (length == 0) return std::string();
    int error = 0;
    const int columns = terminalColumns(m_outputFd, &error);
    if (error != 0 && !m_reportedColumnsError) {
        m_reportedColumnsError = true;
        consoleError("ioctl", error, 119);
    }
    const int column = columns > static_cast<int>(length) ? columns - static_cast<int>(length) + 1 : 1;
    return std::string(ansi::kSaveCursor) + ansi::moveTo(1, column) + std::string(text, length) +
           ansi::kRestoreCursor;
}

std::string StatusConsole::drawStatusScreen() {
    std::string out = ansi::kHome;
    addLine(out, " MAC address: " + getRegistryString("kesto-mac-address"));
    addLine(out, "  IP address: " + getRegistryString("kesto-ipv4-address") + "/" +
                     std::to_string(getRegistryDword("kesto-ipv4-subnet")));
    addLine(out, "       Proxy: " + describeStoredProxy(readStoredProxy(), "No proxy configured"));
    addLine(out, "  Tenant URL: " + getRegistryString("tenant-url"));
    addLine(out, "    Kesto ID: " + getRegistryString("agent-id"));
    addLine(out, "     Version: " + getRegistryString("kesto-version"));
    std::string status = "Kesto status: ";
    if (printServiceState(status, m_agent)) printConnectionStatus(status);
    addLine(out, status);
    std::string watchdog = "    Watchdog: ";
    printServiceState(watchdog, m_watchdog);
    addLine(out, watchdog);
    addLine(out, "");
    if (!isInstalled()) {
        addLine(out, "Install the Kesto Service by running 'KestoService -install'");
        addLine(out, "");
    } else if (m_canControlServices) {
        addLine(out, std::string("Type 'S' to ") + (m_lastServiceFound ? "stop" : "start") + " the service");
    } else {
        addLine(out, "To start and stop the service you must be running as an administrator.");
        addLine(out, "");
    }
    addLine(out, "Type 'Q' to quit");
    out += clockText();
    return out;
}

void StatusConsole::run() {
    // A screen redrawn every second and single keys: without a terminal
    // nobody sees the one or types the other, and the loop would never end.
    if (::isatty(m_inputFd) != 1) {
        fatal(1, "The console needs a terminal: run 'KestoService -console' in an interactive shell.\n");
    }
    TerminalMode raw(m_inputFd, TerminalMode::SingleKeys);
    if (!raw.active()) {
        consoleError(raw.failedCall(), raw.error(), std::string(raw.failedCall()) == "tcgetattr" ? 305 : 307);
    }
    write(ansi::kClearScreen);
    for (;;) {
        write(drawStatusScreen());
        const int key = readKey(m_inputFd, 1000);
        if (key == -1) continue;
        if (key == -2) {
            // The terminal went away (hung up): nobody is left to quit.
            TerminalMode::restore();
            fatal(1, "%s", "");
        }
        if (key == 'q' || key == 'Q') {
            TerminalMode::restore();
            write("\n");
            fatal(0, "%s", "");
        }
        if ((key == 's' || key == 'S') && m_canControlServices && isInstalled()) {
            if (m_lastServiceFound) {
                m_services->uninstall();
            } else {
                m_services->installAndStart();
            }
            write(ansi::kClearScreen);
        }
    }
}
