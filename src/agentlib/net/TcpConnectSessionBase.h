#pragma once
// An outgoing TCP connection the cloud asked for: registers its session id
// with the agent, connects (a blocking step in a blocking section), reports
// the outcome and from then on is the connection actor for that socket.

#include "agentlib/net/TcpConnectionBase.h"

template <class S>
class TcpConnectSessionBase : public TcpConnectionBase<S> {
public:
    using Actor::receive;
    using TcpConnectionBase<S>::receive;

    TcpConnectSessionBase(ActorRef handler, int32_t id) : TcpConnectionBase<S>(std::move(handler), id) {}

    void preStart() override;
    void receive(int id, const TcpProxyControl& control) override;

    // A new, unconnected socket.
    virtual std::shared_ptr<S> createSocket() = 0;

private:
    void connect(const TcpConnect& request);
};

// The connect time-out in microseconds: the request's, else the setting
// "TcpConnectSession.default-connect-timeout-ms" (21000 built in); 0 for the
// operating system's own.
int64_t tcpConnectTimeoutUs(const TcpConnect& request);

extern template class TcpConnectSessionBase<Poco::Net::StreamSocket>;
extern template class TcpConnectSessionBase<Poco::Net::SecureStreamSocket>;
