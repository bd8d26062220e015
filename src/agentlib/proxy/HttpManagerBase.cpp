#include "agentlib/proxy/HttpManagerBase.h"

#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/proxy/HttpWorker.h"

std::pair<int32_t, ActorRef> HttpManagerBase::createSession(const MessagePtr& request, const ActorRef& requester) {
    const HttpProxyControl& control = request->v1().http_proxy_control();
    int32_t id = 0;
    ActorRef session;
    if (control.has_create_request_session()) {
        id = control.create_request_session().create_for();
        session = actorOf(ActorProps::httpRequestSession(m_workerProps), "HttpRequest" + std::to_string(id));
    } else {
        id = control.create_connection_session().create_for();
        session = actorOf(ActorProps::httpConnectionSession(m_workerProps), "HttpConnection" + std::to_string(id));
    }
    tell(session, request, requester);
    return {id, session};
}

HttpManager::HttpManager() : HttpManagerBase(HttpWorker::props()) {}

Props HttpManager::props() {
    return Props([]() -> Actor* { return new HttpManager(); });
}

void HttpManager::receive(int, const HttpProxyControl& control) {
    if (!control.has_create_request_session() && !control.has_create_connection_session()) {
        unhandled();
        return;
    }
    createSession(currentMessage(), sender());
}
