#include "agentlib/core/ControlCharacters.h"
#include "platform/SystemdServiceManager.h"
#include "platform/FolderModes.h"

#include "agentlib/core/ProcessLaunch.h"
#include "platform/ProcessServiceManager.h"

#include <Poco/PipeStream.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace {

// Free text for Description=: '%' is a specifier there.
std::string escapeSpecifiers(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

}  // namespace

SystemdServiceManager::SystemdServiceManager(std::string unitFolder) : m_unitFolder(std::move(unitFolder)) {}

std::string SystemdServiceManager::unitPath(const std::string& name) const {
    return m_unitFolder + "/" + name + ".service";
}

std::string SystemdServiceManager::quoteExecPath(const std::string& path) {
    std::string out = "\"";
    for (const char c : path) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '%' || c == '$') out += c;
        out += c;
    }
    return out + "\"";
}

std::string SystemdServiceManager::renderUnit(const ServiceRecord& record) {
    if (!ProcessServiceManager::isValidName(record.name) || record.binaryPath.empty() ||
        record.binaryPath.front() != '/' || hasControlCharacter(record.binaryPath) ||
        hasControlCharacter(record.displayName) || hasControlCharacter(record.description)) {
        return std::string();
    }
    std::ostringstream unit;
    unit << "[Unit]\n"
         << "Description=" << escapeSpecifiers(record.displayName) << "\n"
         << "After=network-online.target\n"
         << "Wants=network-online.target\n"
         << "[Service]\n"
         << "Type=notify\n"
         << "NotifyAccess=main\n"
         << "Environment=" << kServiceNameVariable << "=" << record.name << "\n"
         << "ExecStart=" << quoteExecPath(record.binaryPath) << "\n"
         << "Restart=no\n"
         << "KillMode=mixed\n"
         << "TimeoutStopSec=120\n"
         << "LimitNOFILE=65536\n"
         << "# Description: " << record.description << "\n"
         << "# StartType: " << record.startType << "\n"
         << "# BinaryPath: " << record.binaryPath << "\n"
         << "[Install]\n"
         << "WantedBy=multi-user.target\n";
    return unit.str();
}

uint32_t SystemdServiceManager::stateOfActiveState(const std::string& activeState) {
    if (activeState == "active" || activeState == "reloading") return kServiceRunning;
    if (activeState == "activating") return kServiceStartPending;
    if (activeState == "deactivating") return kServiceStopPending;
    return kServiceStopped;
}

int SystemdServiceManager::systemctl(const std::vector<std::string>& args, std::string* output) {
    try {
        Poco::Pipe out;
        Poco::ProcessHandle handle = launchProcess("/bin/systemctl", args, nullptr, &out, nullptr);
        Poco::PipeInputStream in(out);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (output != nullptr) *output = text;
        return handle.wait();
    } catch (const std::exception&) {
        return ENOENT;
    }
}

int SystemdServiceManager::create(const ServiceRecord& record) {
    const std::string unit = renderUnit(record);
    if (unit.empty()) return EINVAL;
    const std::string path = unitPath(record.name);
    if (::access(path.c_str(), F_OK) == 0) return EEXIST;
    {
        // Mode 0644 whatever the umask, under a name no one can guess, put
        // in place only if no unit of the name appeared meanwhile.
        std::string temp;
        const int fd = createUniqueFile(path + ".tmp.", 0644, temp);
        if (fd < 0) return errno;
        int error = 0;
        for (std::size_t done = 0; done < unit.size() && error == 0;) {
            const ssize_t wrote = ::write(fd, unit.data() + done, unit.size() - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0) error = errno;
            else done += static_cast<std::size_t>(wrote);
        }
        if (error == 0 && ::fsync(fd) != 0) error = errno;
        if (::close(fd) != 0 && error == 0) error = errno;
        if (error == 0 && ::link(temp.c_str(), path.c_str()) != 0) error = errno;
        ::unlink(temp.c_str());
        if (error != 0) return error;
    }
    if (const int code = systemctl({"daemon-reload"}); code != 0) return code;
    if (record.startType == 2) return systemctl({"enable", record.name + ".service"});
    return 0;
}

int SystemdServiceManager::remove(const std::string& name) {
    if (!ProcessServiceManager::isValidName(name) || ::access(unitPath(name).c_str(), F_OK) != 0) return ENOENT;
    systemctl({"disable", name + ".service"});
    if (::unlink(unitPath(name).c_str()) != 0) return errno;
    return systemctl({"daemon-reload"});
}

std::optional<ServiceRecord> SystemdServiceManager::record(const std::string& name) {
    if (!ProcessServiceManager::isValidName(name)) return std::nullopt;
    std::ifstream in(unitPath(name));
    if (!in) return std::nullopt;
    ServiceRecord record;
    record.name = name;
    std::string line;
    const auto valueOf = [&line](const std::string& prefix, std::string& out) {
        if (line.rfind(prefix, 0) == 0) out = line.substr(prefix.size());
    };
    std::string startType;
    while (std::getline(in, line)) {
        valueOf("Description=", record.displayName);
        valueOf("# Description: ", record.description);
        valueOf("# BinaryPath: ", record.binaryPath);
        valueOf("# StartType: ", startType);
    }
    if (!startType.empty()) record.startType = std::atoi(startType.c_str());
    return record;
}

int SystemdServiceManager::markForDeletion(const std::string& name) {
    if (!ProcessServiceManager::isValidName(name) || ::access(unitPath(name).c_str(), F_OK) != 0) return ENOENT;
    return 0;
}

int SystemdServiceManager::query(const std::string& name, ServiceStatus& status) {
    if (!ProcessServiceManager::isValidName(name)) return ENOENT;
    std::string text;
    const int code = systemctl({"show", "-p", "LoadState,ActiveState,MainPID", name + ".service"}, &text);
    if (code != 0) return code;
    std::istringstream in(text);
    std::string line;
    std::string load;
    std::string active;
    std::string pid;
    while (std::getline(in, line)) {
        if (line.rfind("LoadState=", 0) == 0) load = line.substr(10);
        if (line.rfind("ActiveState=", 0) == 0) active = line.substr(12);
        if (line.rfind("MainPID=", 0) == 0) pid = line.substr(8);
    }
    if (load == "not-found" || load.empty()) return ENOENT;
    status = ServiceStatus();
    status.state = stateOfActiveState(active);
    status.pid = std::atoi(pid.c_str());
    return 0;
}

int SystemdServiceManager::start(const std::string& name) {
    ServiceStatus status;
    if (const int code = query(name, status); code != 0) return code;
    if (status.state != kServiceStopped) return EALREADY;
    return systemctl({"start", "--no-block", name + ".service"});
}

int SystemdServiceManager::stop(const std::string& name) {
    ServiceStatus status;
    if (const int code = query(name, status); code != 0) return code;
    if (status.state == kServiceStopped) return ESRCH;
    return systemctl({"stop", "--no-block", name + ".service"});
}
