#include "service/ServiceConsole.h"

#include "agentlib/core/PlatformInfo.h"
#include "platform/ServiceManager.h"
#include "service/Installer.h"
#include "service/ServiceDescriptor.h"
#include "service/StatusConsole.h"

namespace {

class ManagedServices : public ConsoleServices {
public:
    bool canControl() override { return isElevated(); }
    ConsoleServiceLookup lookup(const std::string& serviceName) override {
        ConsoleServiceLookup result;
        auto manager = serviceManager();
        if (!manager->record(serviceName)) return result;
        result.found = true;
        ServiceStatus status;
        result.error = manager->query(serviceName, status);
        result.queried = result.error == 0;
        result.state = static_cast<int>(status.state);
        return result;
    }
    void installAndStart() override { installAndStartServices(); }
    void uninstall() override { uninstallServices(); }
};

ConsoleServiceRow rowOf(const ServiceDescriptor& descriptor) {
    return {descriptor.serviceName, descriptor.upgradeValueName};
}

}  // namespace

void runServiceConsole() {
    StatusConsole console(rowOf(agentDescriptor), rowOf(watchdogDescriptor), std::make_shared<ManagedServices>());
    console.run();
}
