#pragma once
// A tenant domain's entry point for HTTP work on devices. The agent's
// instance ("HttpService", endpoint -7) starts one v1 session per creating
// request, at most "HttpService.max-simultaneous-sessions" at once (below 1:
// no limit), later ones waiting in order; each session is registered with the
// agent under the cloud's id, with the session as sender. The agent-control
// instance ("AgentControl_HttpService") makes one v2 worker per routed
// request, under the same limit and in the same queue as sessions, and
// answers canary pings itself.

#include <deque>

#include "agent/v2/http.pb.h"
#include "agentlib/proxy/HttpManagerBase.h"

class HttpService : public HttpManagerBase {
public:
    using Actor::receive;

    static constexpr int32_t kEndpointId = -7;

    HttpService();
    static Props props();

    void preStart() override;
    void receive(int id, const HttpProxyControl& control) override;
    void receive(const agent::v2::CloudContext& ctx, const agent::v2::HttpMsg& message) override;
    void terminated() override;

private:
    struct Pending {
        MessagePtr request;
        ActorRef requester;
    };

    void startPendingSessions();
    ActorRef startWorker(const MessagePtr& request, const ActorRef& requester);
    void answerCanary(const agent::v2::CloudContext& ctx, const agent::v2::HttpMsg& message);

    std::deque<Pending> m_pending;
    int m_active = 0;
};
