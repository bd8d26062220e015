#pragma once
// The login worker of the agent-control channel: the response travels as one
// v2 frame of one RoutedAgentMsg whose agent message has case auth.

#include <string>

#include "agentlib/actor/Props.h"
#include "agentlib/cloud/ChallengeRespWorker.h"

namespace Auth {

class RoutedAgentChallengeRespWorker : public ChallengeRespWorker {
public:
    using ChallengeRespWorker::ChallengeRespWorker;
    static Props props(std::shared_ptr<ActorCell> webSocket, std::string const& secret);
    void encodeResponse(const std::string& response, std::string& frame) override;
};

} // namespace Auth
