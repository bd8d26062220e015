#include "agentlib/terminal/SshService.h"

#include "agentlib/actor/ActorCell.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/net/SessionMessages.h"
#include "agentlib/runtime_services/ActorProps.h"

SshService::SshService() : m_checkConfiguration(std::make_shared<SingletonMessage>("CheckConfiguration")) {}

SshService::~SshService() = default;

void SshService::preStart() {
    tell(parent(), makeAddEndpointMessage(kEndpointId), self());
    scheduleCheck();
}

void SshService::scheduleCheck() {
    tellAfter(self(), m_checkConfiguration, getConfigIntOr("SshService.config-check-interval", 60000), self());
}

void SshService::receiveSingleton(std::shared_ptr<Message const> const& message) {
    if (message != m_checkConfiguration) {
        logUnhandled(this, message);
        return;
    }
    if (getConfigIntOr("SshService.global-debug", 0) != 0 && logLevel() >= 6) {
        log(6, std::to_string(cell()->childCount()) + " sessions");
    }
    scheduleCheck();
}

void SshService::receive(int, const GateMsg& message) {
    if (!message.has_create_session()) {
        unhandled();
        return;
    }
    const int32_t id = message.create_session();
    actorOf(ActorProps::sshSession(parent(), id), "SshSession" + std::to_string(id));
}
