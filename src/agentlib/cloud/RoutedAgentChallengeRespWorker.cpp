#include "agentlib/cloud/RoutedAgentChallengeRespWorker.h"

#include "agentlib/codec/Codec.h"

namespace Auth {

Props RoutedAgentChallengeRespWorker::props(std::shared_ptr<ActorCell> webSocket, std::string const& secret) {
    return Props([webSocket, secret]() -> Actor* { return new RoutedAgentChallengeRespWorker(webSocket, secret); });
}

void RoutedAgentChallengeRespWorker::encodeResponse(const std::string& response, std::string& frame) {
    auto message = newAuthMessage();
    *message->protocol.mutable_v2()->mutable_auth() = responseMessage(response);
    writeV2MessageFrame(message, frame);
}

} // namespace Auth
