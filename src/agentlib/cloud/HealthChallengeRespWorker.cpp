#include "agentlib/cloud/HealthChallengeRespWorker.h"

#include "agent/v1/health.pb.h"
#include "agentlib/codec/Codec.h"

namespace Auth {

Props HealthChallengeRespWorker::props(std::shared_ptr<ActorCell> webSocket, std::string const& secret) {
    return Props([webSocket, secret]() -> Actor* { return new HealthChallengeRespWorker(webSocket, secret); });
}

void HealthChallengeRespWorker::encodeResponse(const std::string& response, std::string& frame) {
    HealthMsg message;
    *message.mutable_auth() = responseMessage(response);
    serializeDelimited(message, frame);
}

} // namespace Auth
