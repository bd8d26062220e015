#pragma once
// The login worker of the health channels: the response travels as one
// delimited HealthMsg whose case is auth.

#include <string>

#include "agentlib/actor/Props.h"
#include "agentlib/cloud/ChallengeRespWorker.h"

namespace Auth {

class HealthChallengeRespWorker : public ChallengeRespWorker {
public:
    using ChallengeRespWorker::ChallengeRespWorker;
    static Props props(std::shared_ptr<ActorCell> webSocket, std::string const& secret);
    void encodeResponse(const std::string& response, std::string& frame) override;
};

} // namespace Auth
