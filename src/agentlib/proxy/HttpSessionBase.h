#pragma once
// The face of one v1 HTTP session towards whoever asked for it: it owns one
// HttpWorker child, hands it the creating request (with the asker as sender)
// and later messages, and ends when the worker ends. The worker reports to
// the asker in the session's name; whatever the worker sends the session
// itself is relayed to the asker as its own. It reports nothing of its own.

#include "agent/v1/http.pb.h"
#include "agentlib/actor/Actor.h"

class HttpSessionBase : public Actor {
public:
    using Actor::receive;

    explicit HttpSessionBase(Props workerProps) : m_workerProps(std::move(workerProps)) {}

    // Relays the worker's reports and ends with the worker; everything else
    // goes to the typed handlers.
    void receive(std::shared_ptr<Message const> const& message) override;

protected:
    // Takes the sender as the asker and hands the creating request to the
    // worker, made on first use.
    void acceptCreatingRequest(int32_t sessionId);
    void toWorker();

private:
    ActorRef m_replyTo;
    int32_t m_sessionId = 0;
    ActorRef m_worker;
    Props m_workerProps;
};

// One request, one answer.
class HttpRequestSession : public HttpSessionBase {
public:
    using HttpSessionBase::HttpSessionBase;
    using HttpSessionBase::receive;
    static Props props(Props const& workerProps);
    void receive(int id, const HttpProxyControl& control) override;
};

// A persistent connection that carries the cloud's requests and close commands.
class HttpConnectionSession : public HttpSessionBase {
public:
    using HttpSessionBase::HttpSessionBase;
    using HttpSessionBase::receive;
    static Props props(Props const& workerProps);
    void receive(int id, const HttpProxyControl& control) override;
    void receive(int id, const TcpCommand& command) override;
    void receive(int id, const HttpMessage& message) override;
};
