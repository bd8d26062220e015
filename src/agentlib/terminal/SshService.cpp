#include "agentlib/terminal/SshService.h"

#include "agentlib/actor/ActorCell.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/net/SessionMessages.h"
#include "agentlib/runtime_services/ActorProps.h"

SshService::SshService() = default;

SshService::~SshService() = default;

void SshService::preStart() {
    tell(parent(), makeAddEndpointMessage(kEndpointId), self());
    kCheckConfiguration.scheduleOnSelf();
}

void SshService::receiveSingleton(std::shared_ptr<Message const> const& message) {
    if (message != kCheckConfiguration()) {
        logUnhandled(this, message);
        return;
    }
    if (getConfigIntOr("SshService.global-debug", 0) != 0 && logLevel() >= 6) {
        log(6, std::to_string(cell()->childCount()) + " sessions");
    }
    kCheckConfiguration.scheduleOnSelf();
}

void SshService::receive(int, const GateMsg& message) {
    if (!message.has_create_session()) {
        unhandled();
        return;
    }
    const int32_t id = message.create_session();
    actorOf(ActorProps::sshSession(parent(), id), "SshSession" + std::to_string(id));
}
