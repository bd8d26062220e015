#include "agentlib/release/UpgradeActor.h"

#include "agentlib/core/AgentHelpers.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/release/BaseReleaseManager.h"
#include "agentlib/schemas/DebugString.h"

Props UpgradeActor::props() {
    return Props::props<UpgradeActor>();
}

void UpgradeActor::receive(int, const GateMsg& message) {
    switch (message.msg_case()) {
        case GateMsg::kGetVersionSource:
            startUpgrade(message.get_version_source());
            return;
        case GateMsg::kUpgrade:
            log(3, "The cloud sent an unsupported Upgrade message");
            stopSelf();
            return;
        case GateMsg::kGetNewVersion:
            log(3, "The cloud sent an unsupported GetNewVersion message");
            stopSelf();
            return;
        default:
            log(3, "Server sent an unexpected upgrade message: " + shortDebugString(message, 0));
            return;
    }
}

void UpgradeActor::startUpgrade(const GetVersionSourceMsg& request) {
    m_version = request.version();
    m_baseUrl = request.base_url();
    if (m_version == agentVersion()) {
        log(6, "Server told us to fetch version " + m_version + ", which is the current version");
        tellReleaseManager(ReleaseManagerMessage::DONT_UPGRADE, false);
        return;
    }
    // The sibling watch has stopped the watchdog to replace its binary; two
    // binary swaps at once could leave neither service able to start.
    if (!getConfigStringOr("watchdog-upgrade-version").empty() && m_postponements < kMaxPostponements) {
        if (!m_pendingRequest) {
            auto retry = newMessage(Message::kInternalId);
            retry->ctx.mutable_gate_session()->set_id(Message::kInternalId);
            retry->protocol.mutable_v1()->mutable_internal()->mutable_upgrader_message()->set_op(UpgraderMessage::TRY_NOW);
            tellAfter(self(), retry, kPostponeMs, self());
        }
        ++m_postponements;
        m_pendingRequest = std::make_shared<GetVersionSourceMsg>(request);
        return;
    }
    log(6, "Server told us to fetch version " + m_version + " from " + m_baseUrl);
    if (m_postponements >= kMaxPostponements) {
        log(6, "Agent has waited the maximum number of postponements, processing the upgrade.");
    }
    m_postponements = 0;
    config().set("agent-upgrade-version", m_version);
    tellReleaseManager(ReleaseManagerMessage::MUST_UPGRADE, true);
    m_pendingRequest.reset();
}

void UpgradeActor::receive(const UpgraderMessage& message) {
    if (message.op() != UpgraderMessage::TRY_NOW) {
        log(3, "Upgrader manager sent an unexpected message: " + shortDebugString(currentMessage()->protocol, 0));
        return;
    }
    if (!m_pendingRequest) {
        log(3, "Upgrader trying to upgrade again but can't remember which version");
        return;
    }
    const std::shared_ptr<GetVersionSourceMsg> request = std::move(m_pendingRequest);
    m_pendingRequest.reset();
    startUpgrade(*request);
}

void UpgradeActor::receive(const ReleaseManagerMessage& message) {
    if (!message.has_response()) {
        log(3, "Release manager sent an unexpected message: " + shortDebugString(currentMessage()->protocol, 0));
        return;
    }
    switch (message.response()) {
        case ReleaseManagerMessage::CANT_UPGRADE:
            config().set("watchdog-upgrade-version", "");
            log(3, "Release manager was unable to upgrade");
            // Keeps trying at the slower poll interval.
            tellReleaseManager(ReleaseManagerMessage::MAY_UPGRADE, true);
            stopSelf();
            return;
        case ReleaseManagerMessage::WONT_UPGRADE:
            log(6, "Release manager confirmed it won't upgrade");
            config().set("agent-upgrade-version", "");
            stopSelf();
            return;
        default:
            log(3, "Release manager sent an unexpected message: " + shortDebugString(currentMessage()->protocol, 0));
            return;
    }
}

void UpgradeActor::tellReleaseManager(ReleaseManagerMessage::Request request, bool withRelease) {
    auto message = newMessage(Message::kInternalId);
    message->ctx.mutable_gate_session()->set_id(Message::kInternalId);
    ReleaseManagerMessage* out = message->protocol.mutable_v1()->mutable_internal()->mutable_release_manager();
    out->set_request(request);
    if (withRelease) {
        out->set_release_url(m_baseUrl);
        out->set_release_spec(m_version);
    }
    tell(BaseReleaseManager::instance(), message, self());
}

void UpgradeActor::stopSelf() {
    tell(self(), POISON_PILL, self());
}
