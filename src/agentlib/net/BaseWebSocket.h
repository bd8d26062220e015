#pragma once
// A client WebSocket that behaves towards its owner (its parent) like a TCP
// connection actor: `connected` when the handshake completed, then register,
// write (one binary frame per command, acknowledged) and close; binary frames
// from the server come back as `received` events from the receiver child the
// register creates. A failed or timed-out connection attempt is reported as
// `connection_closed` ERROR_CLOSED with a text. The actor pings the server,
// and obeys the switch "<name>.disable", checked periodically. Every way out
// ends the actor; owners create a new one to reconnect. When the actor
// stops, whoever stopped it, its connection closes at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <Poco/Net/HTTPRequest.h>

#include "agent/v1/http.pb.h"
#include "agentlib/actor/Actor.h"
#include "agentlib/net/WebSocketLink.h"
#include "agentlib/net/WebSocketRedirects.h"

namespace Poco {
class Exception;
}

template <class S, class R>
class BaseWebSocketActor : public Actor {
public:
    using Actor::receive;

    // description: method, uri, headers, protocol of the upgrade request;
    // user and password: Basic credentials (empty user: none).
    static Props props(const HttpRequest& description, const std::string& user, const std::string& password,
                       const int& pingIntervalMs, const int& receiveTimeoutS, const bool& reportPongs,
                       const bool& verbose, std::string name);

    BaseWebSocketActor(const HttpRequest& description, const std::string& user, const std::string& password,
                       int pingIntervalMs, int receiveTimeoutS, bool reportPongs, bool verbose, std::string name);

    void preStart() override;
    void postStop() override;
    void receiveSingleton(std::shared_ptr<Message const> const& message) override;
    void receive(int id, const TcpCommand& command) override;
    void receive(const SelecterMessage& reply) override;
    ~BaseWebSocketActor() noexcept(false) override;

protected:
    // The limit of each wait of the handshake, from "websocket.connect-timeout"
    // (minutes); 0 or less: none.
    virtual int64_t connectTimeoutMs() const;

private:
    bool isDisabled();
    void createSession();
    void connectStep();
    void followRedirection(const std::string& location);
    void registerHandler();
    void send(const std::string& bytes);
    // One write to the link; on failure the line is logged and the actor
    // closes (false).
    bool writeOrClose(const std::function<void()>& write);
    void sendPing();
    void checkDisabled();
    void closeWithError(const std::string& text);
    void close();
    // The close frame when connected; the actor starts nothing more.
    void endLink();
    void logLine(int level, const std::string& text) const;

    std::shared_ptr<Poco::Net::HTTPRequest> m_request;
    ActorRef m_receiver;
    WebSocketLink<S> m_link;
    WebSocketRedirects m_redirects;
    bool m_connected = false;
    int32_t m_pingIntervalMs;
    int32_t m_receiveTimeoutS;
    bool m_reportPongs;
    bool m_verbose;
    bool m_enabled = false;
    std::string m_name;
    ActorRef m_handler;
    std::string m_url;
    // Closing or failed: the actor is on its way out and starts nothing more.
    bool m_ending = false;
};

// The connection-failure text for an exception of the handshake: its
// display text, followed for the known upgrade refusals by an explanation.
std::string webSocketFailureText(const Poco::Exception& error);

// "websocket.connect-timeout" is in minutes: a positive value times 60000,
// any other value as it is (no limit).
int64_t webSocketConnectTimeoutMs(int32_t minutes);
