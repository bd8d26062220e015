#include "agentlib/net/SessionSlot.h"

#include <utility>

#include "agentlib/actor/Actor.h"
#include "agentlib/core/Assert.h"

SessionSlot::SessionSlot(std::string namePrefix, SessionProps props)
    : m_namePrefix(std::move(namePrefix)), m_props(std::move(props)) {}

void SessionSlot::create(const MessagePtr& createSession) {
    if (!m_session) {
        start(createSession);
        return;
    }
    Actor::tell(m_session, Actor::POISON_PILL, Actor::self());
    m_pendingCreate = createSession;
}

void SessionSlot::ended() {
    ACTOR_ASSERT(Actor::sender() == m_session);
    if (!m_pendingCreate) {
        m_session.reset();
        return;
    }
    MessagePtr pending = std::move(m_pendingCreate);
    m_pendingCreate.reset();
    start(pending);
}

void SessionSlot::start(const MessagePtr& createSession) {
    ACTOR_ASSERT(createSession->v1().gate().has_create_session());
    const int32_t id = createSession->v1().gate().create_session();
    // The session answers the agent, which routes the cloud's traffic by id.
    const ActorRef agent = Actor::parent();
    m_session = Actor::actorOf(m_props(id), m_namePrefix + std::to_string(id));
    Actor::watch(m_session);
    Actor::tell(m_session, createSession, agent);
}
