#include "agentlib/runtime_services/NamedTick.h"

#include "agentlib/actor/Actor.h"
#include "agentlib/core/Config.h"

const MessagePtr& NamedTick::operator()() const {
    std::call_once(m_made, [this] { m_message = new MessagePtr(std::make_shared<SingletonMessage>(m_name)); });
    return *m_message;
}

int32_t PeriodicTick::periodMs() const { return getConfigIntOr(m_periodKey, m_defaultMs); }

void PeriodicTick::scheduleOnSelf() const {
    const ActorRef self = Actor::self();
    Actor::tellAfter(self, (*this)(), periodMs(), self);
}
