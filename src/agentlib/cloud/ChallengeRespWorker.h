#pragma once
// One challenge/response login over a secondary WebSocket channel: the
// server sends a challenge inside the channel, the worker answers with the
// HMAC of it under the tenant secret, and passes the server's result (or its
// own failure status) to its parent once, then stops.

#include <cstdint>
#include <memory>
#include <string>

#include "agent/auth/v1/auth.pb.h"
#include "agentlib/actor/Actor.h"
#include "agentlib/runtime_services/NamedTick.h"

namespace Auth {

class ChallengeRespWorker : public Actor {
public:
    ChallengeRespWorker(ActorRef webSocket, std::string secret);

    void preStart() override;
    void receiveSingleton(std::shared_ptr<Message const> const& message) override;
    void receive(const agent::auth::v1::AuthMsg& message) override;
    void terminated() override;
    ~ChallengeRespWorker() noexcept(false) override;

    // Frames the response for the wire: the AuthMsg alone, delimited.
    virtual void encodeResponse(const std::string& response, std::string& frame);

    // The timer tick, compared by identity.
    static constinit inline const NamedTick CheckAuthTimeout{"CheckAuthTimeout"};

protected:
    using Actor::receive;
    static agent::auth::v1::AuthMsg responseMessage(const std::string& response);

private:
    void answerChallenge(const std::string& challenge);
    void reportResult(agent::auth::v1::AuthRFC6287Result::AuthRFC6287Status status);
    void stop();

    ActorRef m_webSocket;
    int64_t m_startTime;
    std::string m_secret;
    bool m_challengeReceived = false;
};

// A Message with the internal id and a gate-session context of the same id.
std::shared_ptr<Message> newAuthMessage();

} // namespace Auth
