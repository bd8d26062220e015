#include "agentlib/release/ReleaseProps.h"

#include <utility>

#include "agentlib/release/BaseReleaseManager.h"
#include "agentlib/release/ReleaseKeys.h"
#include "agentlib/release/UpgradeActor.h"
#include "agentlib/runtime_services/ActorProps.h"

namespace {

std::function<Props()>& httpManagerProps() {
    static std::function<Props()> props;
    return props;
}

// The release manager with the registered download child.
class ReleaseManager : public BaseReleaseManager {
public:
    using BaseReleaseManager::BaseReleaseManager;
    Props httpWorkerProps() override { return httpManagerProps()(); }
};

} // namespace

void registerReleaseProps(std::function<Props()> httpManager,
                          std::function<std::string(const std::string&)> localSetting) {
    httpManagerProps() = std::move(httpManager);
    ReleaseKeys::setLocalSettingSource(std::move(localSetting));
    ActorProps::upgradeActor = &UpgradeActor::props;
}

Props releaseManagerProps(std::string const& target, std::string const& agentExecutable, ActorRef healthActor) {
    return Props([target, agentExecutable, healthActor]() -> Actor* {
        return new ReleaseManager(target, agentExecutable, healthActor);
    });
}
