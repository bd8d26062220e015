#include "agentlib/proxy/HttpService.h"

#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/core/Config.h"
#include "agentlib/net/SessionMessages.h"
#include "agentlib/proxy/ReportText.h"

HttpService::HttpService() : HttpManagerBase(ActorProps::httpWorker()) {}

Props HttpService::props() {
    return Props([]() -> Actor* { return new HttpService(); });
}

void HttpService::preStart() { tell(parent(), makeAddEndpointMessage(kEndpointId), self()); }

void HttpService::receive(int, const HttpProxyControl& control) {
    if (!control.has_create_request_session() && !control.has_create_connection_session()) {
        unhandled();
        return;
    }
    m_pending.push_back(Pending{currentMessage(), sender()});
    startPendingSessions();
}

void HttpService::startPendingSessions() {
    const int32_t max = config().getInt("HttpService.max-simultaneous-sessions");
    while (!m_pending.empty() && (max < 1 || m_active < max)) {
        const Pending& next = m_pending.front();
        if (next.request->protocol.has_v2()) {
            watch(startWorker(next.request, next.requester));
        } else {
            auto [id, session] = createSession(next.request, next.requester);
            watch(session);
            tell(parent(), makeAddEndpointMessage(id), session);
        }
        m_pending.pop_front();
        ++m_active;
    }
}

void HttpService::terminated() {
    --m_active;
    startPendingSessions();
}

void HttpService::receive(const agent::v2::CloudContext& ctx, const agent::v2::HttpMsg& message) {
    switch (message.msg_case()) {
        case agent::v2::HttpMsg::kRequest:
            // Routed requests wait their turn with the sessions: each holds
            // a connection to a device as a session does.
            m_pending.push_back(Pending{currentMessage(), sender()});
            startPendingSessions();
            return;
        case agent::v2::HttpMsg::kCanaryPing:
            answerCanary(ctx, message);
            return;
        default:
            unhandled();
    }
}

ActorRef HttpService::startWorker(const MessagePtr& request, const ActorRef& requester) {
    const agent::v2::RoutingInfo& routing = request->ctx.routing();
    // The routing strings come from the cloud and end up in log lines.
    const std::string name =
        withoutControlCharacters("HttpV2Worker-" + routing.conn_id() + "_" + routing.request_id());
    ActorRef worker = actorOf(ActorProps::httpV2Worker(), name);
    tell(worker, request, requester);
    return worker;
}

void HttpService::answerCanary(const agent::v2::CloudContext& ctx, const agent::v2::HttpMsg& message) {
    auto pong = newMessage(Message::kInternalId);
    pong->ctx = ctx;
    pong->protocol.mutable_v2()->mutable_http()->mutable_canary_pong()->set_sequence(message.canary_ping().sequence());
    tell(sender(), std::move(pong), self());
}
