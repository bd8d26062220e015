#pragma once
// One session at a time for an endpoint actor (the FTP and syslog services).
// The cloud starts a session with `create_session`; while a session runs, a
// new `create_session` stops it and the new session starts only once the old
// one has ended, because the two would otherwise hold the same resources (a
// control port, the collector's UDP ports) at once. A further create while
// one waits replaces the waiting one: the latest request is the one that
// counts.
//
// Used from inside the owning actor's handlers: the session is a watched
// child of that actor, and the owner hands its `terminated` for the session
// to `ended`.

#include <cstdint>
#include <functional>
#include <string>

#include "agentlib/actor/ActorRef.h"
#include "agentlib/actor/Message.h"
#include "agentlib/actor/Props.h"

class SessionSlot {
public:
    // The props of the session for the id the cloud chose.
    using SessionProps = std::function<Props(int32_t id)>;

    // Sessions are named `namePrefix` followed by their id.
    SessionSlot(std::string namePrefix, SessionProps props);

    // A `create_session` (the current message): starts the session at once,
    // or stops the running one and keeps this request for `ended`.
    void create(const MessagePtr& createSession);

    // The watched session ended (the current sender): a waiting request
    // starts its session now, else the slot is empty.
    void ended();

    bool running() const { return static_cast<bool>(m_session); }
    // Whether a request waits for the running session to end.
    bool waiting() const { return static_cast<bool>(m_pendingCreate); }
    // The running session, empty when none.
    const ActorRef& session() const { return m_session; }

private:
    void start(const MessagePtr& createSession);

    std::string m_namePrefix;
    SessionProps m_props;
    ActorRef m_session;
    MessagePtr m_pendingCreate;
};
