#include "agentlib/proxy/HttpSessionBase.h"

#include "agentlib/actor/SystemMessage.h"

void HttpSessionBase::receive(std::shared_ptr<Message const> const& message) {
    if (m_worker && sender() == m_worker) {
        if (message == TERMINATED) {
            tell(self(), POISON_PILL, self());
        } else {
            tell(m_replyTo, message, self());
        }
        return;
    }
    Actor::receive(message);
}

void HttpSessionBase::acceptCreatingRequest(int32_t sessionId) {
    m_replyTo = sender();
    m_sessionId = sessionId;
    if (!m_worker) {
        m_worker = actorOf(m_workerProps, "HttpWorker" + std::to_string(m_sessionId));
        watch(m_worker);
    }
    // With the asker as sender: the worker reports to it directly, in the
    // session's name.
    tell(m_worker, currentMessage(), m_replyTo);
}

void HttpSessionBase::toWorker() {
    if (!m_worker) {
        // Nothing was created for this session yet.
        unhandled();
        return;
    }
    tell(m_worker, currentMessage(), self());
}

Props HttpRequestSession::props(Props const& workerProps) {
    return Props([workerProps]() -> Actor* { return new HttpRequestSession(workerProps); });
}

void HttpRequestSession::receive(int, const HttpProxyControl& control) {
    if (!control.has_create_request_session()) {
        unhandled();
        return;
    }
    acceptCreatingRequest(control.create_request_session().create_for());
}

Props HttpConnectionSession::props(Props const& workerProps) {
    return Props([workerProps]() -> Actor* { return new HttpConnectionSession(workerProps); });
}

void HttpConnectionSession::receive(int, const HttpProxyControl& control) {
    if (!control.has_create_connection_session()) {
        unhandled();
        return;
    }
    acceptCreatingRequest(control.create_connection_session().create_for());
}

void HttpConnectionSession::receive(int, const TcpCommand&) { toWorker(); }

void HttpConnectionSession::receive(int, const HttpMessage&) { toWorker(); }
