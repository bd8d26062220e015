#pragma once
// Services as systemd units (/etc/systemd/system/<name>.service), used only
// where systemd is the init process. Control goes through systemctl, run
// with an argument vector (no shell); start and stop do not wait for the
// unit, as a service control request does not.

#include "platform/ServiceManager.h"

#include <string>
#include <vector>

class SystemdServiceManager : public ServiceManager {
public:
    explicit SystemdServiceManager(std::string unitFolder = "/etc/systemd/system");

    int create(const ServiceRecord& record) override;
    int remove(const std::string& name) override;
    std::optional<ServiceRecord> record(const std::string& name) override;
    // Does nothing and succeeds. A runtime mask ("systemctl mask --runtime")
    // would refuse the starts, but it outlives the unit file and must be
    // lifted again, and no machine these tests run on has systemd as its
    // init process to show that it works; left out, the uninstall still
    // stops both services together and repeats while either runs again.
    int markForDeletion(const std::string& name) override;
    int query(const std::string& name, ServiceStatus& status) override;
    int start(const std::string& name) override;
    int stop(const std::string& name) override;
    std::string kind() const override { return "systemd"; }

    // The unit file of a record; empty when a field cannot be written safely
    // (control characters, a relative path).
    static std::string renderUnit(const ServiceRecord& record);
    // A path quoted for ExecStart: '\', '"', '%' and '$' escaped.
    static std::string quoteExecPath(const std::string& path);
    // The state of the unit's ActiveState ("active" → RUNNING…).
    static uint32_t stateOfActiveState(const std::string& activeState);

private:
    std::string unitPath(const std::string& name) const;
    // systemctl's exit status; its standard output into `output` when given.
    static int systemctl(const std::vector<std::string>& args, std::string* output = nullptr);

    std::string m_unitFolder;
};
