#include "agentlib/actor/FutureWaiter.h"

Props FutureWaiter::props(std::shared_ptr<Message const>* slot) {
    return Props([slot]() -> Actor* { return new FutureWaiter(slot); });
}

void FutureWaiter::receive(std::shared_ptr<Message const> message) {
    if (m_received) return;
    *m_slot = std::move(message);
    m_received = true;
    ActorRef me = self();
    tell(me, Actor::POISON_PILL, me);
}
