#include "agentlib/cloud/ChallengeRespWorker.h"

#include <Poco/Timestamp.h>

#include <utility>

#include "agentlib/cloud/Authentication.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/codec/Codec.h"

namespace Auth {

namespace {

constexpr int32_t kInternalId = -1001;

int64_t nowMicros() { return Poco::Timestamp().epochMicroseconds(); }

} // namespace

std::shared_ptr<Message> newAuthMessage() {
    auto message = newMessage(kInternalId);
    message->ctx.mutable_gate_session()->set_id(kInternalId);
    return message;
}

ChallengeRespWorker::ChallengeRespWorker(ActorRef webSocket, std::string secret)
    : m_webSocket(std::move(webSocket)), m_startTime(nowMicros()), m_secret(std::move(secret)) {}

ChallengeRespWorker::~ChallengeRespWorker() noexcept(false) {
    // The secret does not outlive the login in freed memory.
    std::fill(m_secret.begin(), m_secret.end(), '\0');
    m_webSocket.reset();
}

void ChallengeRespWorker::preStart() {
    watch(m_webSocket);
    tellAfter(self(), CheckAuthTimeout(), getConfigInt("Authentication.challenge-timeout-ms"), self());
}

void ChallengeRespWorker::receive(const agent::auth::v1::AuthMsg& message) {
    switch (message.msg_case()) {
    case agent::auth::v1::AuthMsg::kRfc6287Challenge:
        if (m_challengeReceived) {
            log(3, "Authorization (RFC6287) failed! Received unexpected challenge question!");
            reportResult(agent::auth::v1::AuthRFC6287Result::ERR_CHALLENGE_DUPLICATE);
            stop();
            return;
        }
        m_startTime = nowMicros();
        m_challengeReceived = true;
        answerChallenge(message.rfc6287_challenge().challenge());
        return;
    case agent::auth::v1::AuthMsg::kRfc6287ChallengeResult: {
        auto status = message.rfc6287_challenge_result().result();
        if (status == agent::auth::v1::AuthRFC6287Result::SUCCESS) {
            log(7, "Authorization (RFC6287) succeeded!");
        } else {
            log(7, "Authorization (RFC6287) failed! Server returned error: " + std::to_string(status));
        }
        m_startTime = nowMicros();
        reportResult(status);
        stop();
        return;
    }
    default:
        unhandled();
    }
}

void ChallengeRespWorker::answerChallenge(const std::string& challenge) {
    std::vector<unsigned char> digest = computeResponse(m_secret, challenge);
    std::string frame;
    encodeResponse(std::string(digest.begin(), digest.end()), frame);
    auto write = newAuthMessage();
    write->protocol.mutable_v1()->mutable_tcp_command()->set_write(std::move(frame));
    tell(m_webSocket, std::move(write), self());
}

void ChallengeRespWorker::receiveSingleton(std::shared_ptr<Message const> const& message) {
    if (message != CheckAuthTimeout()) {
        unhandled();
        return;
    }
    const int64_t limit = getConfigInt("Authentication.challenge-timeout-ms");
    const int64_t elapsed = (nowMicros() - m_startTime) / 1000;
    if (limit > elapsed) {
        tellAfter(self(), CheckAuthTimeout(), limit - elapsed, self());
        return;
    }
    if (m_challengeReceived) {
        log(3, "Authorization (RFC6287) failed! No challenge result from server!");
        reportResult(agent::auth::v1::AuthRFC6287Result::ERR_RESULT_TIMEOUT);
    } else {
        log(3, "Authorization (RFC6287) failed! No challenge from server!");
        reportResult(agent::auth::v1::AuthRFC6287Result::ERR_CHALLENGE_TIMEOUT);
    }
    stop();
}

void ChallengeRespWorker::terminated() {
    ActorRef ended = sender();
    if (ended == m_webSocket) {
        log(7, "Authorization (RFC6287) failed! Websocket disconnected!");
        reportResult(agent::auth::v1::AuthRFC6287Result::ERR_DISCONNECTED);
    } else {
        log(6, "terminating due to termination of " + nameOf(ended));
    }
    stop();
}

void ChallengeRespWorker::reportResult(agent::auth::v1::AuthRFC6287Result::AuthRFC6287Status status) {
    auto result = newAuthMessage();
    result->protocol.mutable_v1()->mutable_auth()->mutable_rfc6287_challenge_result()->set_result(status);
    tell(parent(), std::move(result), self());
}

void ChallengeRespWorker::stop() { tell(self(), POISON_PILL, self()); }

agent::auth::v1::AuthMsg ChallengeRespWorker::responseMessage(const std::string& response) {
    agent::auth::v1::AuthMsg message;
    message.mutable_rfc6287_response()->set_response(response);
    return message;
}

void ChallengeRespWorker::encodeResponse(const std::string& response, std::string& frame) {
    serializeDelimited(responseMessage(response), frame);
}

} // namespace Auth
