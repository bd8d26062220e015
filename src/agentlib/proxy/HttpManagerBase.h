#pragma once
// Session creation shared by the HTTP service (the cloud's endpoint -7) and
// the HTTP manager (in-process requesters): one session child per v1
// creating request, made through the factory hooks and handed the request.

#include <utility>

#include "agent/v1/http.pb.h"
#include "agentlib/actor/Actor.h"

class HttpManagerBase : public Actor {
public:
    explicit HttpManagerBase(Props workerProps) : m_workerProps(std::move(workerProps)) {}

protected:
    // (session id, session) for a message holding either creating request;
    // the request is told to the session with `requester` as sender.
    std::pair<int32_t, ActorRef> createSession(const MessagePtr& request, const ActorRef& requester);

private:
    Props m_workerProps;
};

// For actors of the system itself: every request gets its session at once,
// nothing is registered or counted, and the session reports straight to the
// requester.
class HttpManager : public HttpManagerBase {
public:
    using Actor::receive;
    HttpManager();
    static Props props();
    void receive(int id, const HttpProxyControl& control) override;
};
