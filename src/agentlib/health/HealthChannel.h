#pragma once
// A WebSocket to one of the tenant's health endpoints and the login on it,
// as the health reporter and the connection test each keep one: both open
// it the same way, log in with the tenant secret through a login worker,
// and read delimited health messages from it; what a logged-in channel is
// for is their own. Every call runs inside the owning actor's handlers:
// the WebSocket and the login worker are its children and answer it.

#include <functional>
#include <optional>
#include <string>

#include <Poco/URI.h>

#include "agent/v1/health.pb.h"
#include "agentlib/actor/Actor.h"

class HealthChannel {
public:
    struct Settings {
        // The path's first part, "agenthealth/healthsocket" or
        // "agenthealth/connectiontestsocket".
        std::string socket;
        // What the log line of a channel that cannot be configured starts with.
        std::string notConfigured;
        std::string webSocketName;
        std::string loginWorkerName;
        // The configuration keys of the ping interval (ms) and the receive
        // time-out (s), read at each opening.
        std::string pingIntervalKey;
        std::string receiveTimeoutKey;
        bool reportPongs = false;
        bool verbose = false;
    };

    enum class LoginResult { NotAResult, Accepted, Refused };
    enum class Part { LoginWorker, WebSocket, Neither };

    explicit HealthChannel(Settings settings);

    // Starts a WebSocket; false when one is open already or the channel's
    // URL cannot be made (both logged). `beforeOpening` sees the URL first.
    bool open(const std::function<void(const Poco::URI&)>& beforeOpening = nullptr);

    // The WebSocket connected: the login starts and the owner reads the frames.
    void connected();

    // A frame from the endpoint, acknowledged at once (the receiver delivers
    // the next only then): the health message it holds, or nothing (logged).
    std::optional<HealthMsg> read(const std::string& bytes);

    // A login step from the endpoint, on to the login worker.
    void forwardLogin(const agent::auth::v1::AuthMsg& step);

    // The login worker's verdict; a refused login closes the WebSocket.
    LoginResult loginResult(const agent::auth::v1::AuthMsg& message);

    // Which of the channel's actors `ended` is; that one is forgotten, and
    // with the WebSocket the login too.
    Part forget(const ActorRef& ended);

    // One frame to the endpoint.
    void write(std::string bytes);
    void close();
    // Lets go of both actors when the owner stops.
    void release();

    bool loggedIn() const { return m_loggedIn; }

private:
    Settings m_settings;
    ActorRef m_webSocket;
    ActorRef m_loginWorker;
    bool m_loggedIn = false;
};
