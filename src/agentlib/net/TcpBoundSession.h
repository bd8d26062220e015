#pragma once
// A TCP port the cloud asked the agent to listen on: registers its session
// id, binds and listens, reports the bound address (the real port when 0 was
// asked) and turns each accepted connection into a child connection actor
// with an id of its own.

#include <Poco/Net/ServerSocket.h>

#include <memory>

#include "agent/v1/tcp.pb.h"
#include "agentlib/actor/Actor.h"

template <class S>
class TcpBoundSession : public Actor {
public:
    using Actor::receive;

    static constexpr int kBacklog = 64;

    static Props props(std::shared_ptr<ActorCell> handler, int id);
    TcpBoundSession(ActorRef handler, int32_t id) : m_handler(std::move(handler)), m_id(id) {}
    ~TcpBoundSession() override;

    void preStart() override;
    void postStop() override;
    void receive(int id, const TcpProxyControl& control) override;
    void receive(const SelecterMessage& reply) override;

private:
    void bind(const TcpBind& request);
    void failBind(const TcpBind& request);
    void accept();

    ActorRef m_handler;
    int32_t m_id;
    std::shared_ptr<S> m_serverSocket;
};

extern template class TcpBoundSession<Poco::Net::ServerSocket>;
