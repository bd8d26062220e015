#pragma once
// "Upgrader", a child of each agent actor: turns the cloud's request to run
// a release (gate `get_version_source`) into requests to the release
// manager. A request for the running release is answered "don't upgrade";
// while the sibling watch is upgrading the watchdog ("watchdog-upgrade-version"
// set) a request is held back a minute at a time, at most 61 times; a request
// that goes ahead is recorded in "agent-upgrade-version" so that the sibling
// watch leaves the watchdog alone meanwhile. The older request forms
// (`upgrade`, `get_new_version`) are refused.

#include <cstdint>
#include <memory>
#include <string>

#include "agent/v1/agent.pb.h"
#include "agentlib/actor/Actor.h"

class UpgradeActor : public Actor {
public:
    using Actor::receive;

    static Props props();

    void receive(int id, const GateMsg& message) override;
    void receive(const UpgraderMessage& message) override;
    void receive(const ReleaseManagerMessage& message) override;

    // The delay between two tries of a held-back request.
    static constexpr int64_t kPostponeMs = 60000;
    // Requests held back since the last one that went ahead, at most.
    static constexpr int32_t kMaxPostponements = 61;

private:
    void startUpgrade(const GetVersionSourceMsg& request);
    void tellReleaseManager(ReleaseManagerMessage::Request request, bool withRelease);
    void stopSelf();

    int32_t m_postponements = 0;
    std::shared_ptr<GetVersionSourceMsg> m_pendingRequest;
    std::string m_version;
    std::string m_baseUrl;
};
