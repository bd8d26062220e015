#include "cloudsim/lib/LoginFraming.h"

#include <vector>

#include "agent/auth/v1/auth.pb.h"
#include "agent/v1/health.pb.h"
#include "agent/v2/agent.pb.h"
#include "agentlib/codec/Codec.h"

namespace cloudsim {

namespace {

using agent::auth::v1::AuthMsg;

std::string frameOf(LoginFraming framing, const AuthMsg& auth) {
    std::string out;
    switch (framing) {
    case LoginFraming::AuthMsg:
        serializeDelimited(auth, out);
        break;
    case LoginFraming::Health: {
        HealthMsg health;
        *health.mutable_auth() = auth;
        serializeDelimited(health, out);
        break;
    }
    case LoginFraming::RoutedV2: {
        agent::v2::RoutedAgentMsg routed;
        routed.mutable_routing();
        *routed.mutable_agent()->mutable_auth() = auth;
        writeV2Frame(routed, out);
        break;
    }
    case LoginFraming::None:
        break;
    }
    return out;
}

bool authOf(LoginFraming framing, const std::string& frame, AuthMsg& auth) {
    switch (framing) {
    case LoginFraming::AuthMsg:
        return parseSingleDelimited(frame, auth);
    case LoginFraming::Health: {
        HealthMsg health;
        if (!parseSingleDelimited(frame, health) || !health.has_auth()) {
            return false;
        }
        auth = health.auth();
        return true;
    }
    case LoginFraming::RoutedV2: {
        std::vector<MessagePtr> messages;
        if (!readV2Frames(frame, messages) || messages.size() != 1 || !messages[0]->protocol.has_v2()
            || !messages[0]->protocol.v2().has_auth()) {
            return false;
        }
        auth = messages[0]->protocol.v2().auth();
        return true;
    }
    case LoginFraming::None:
        break;
    }
    return false;
}

} // namespace

std::string encodeChallenge(LoginFraming framing, const std::string& challenge) {
    AuthMsg auth;
    auth.mutable_rfc6287_challenge()->set_challenge(challenge);
    return frameOf(framing, auth);
}

std::string encodeResult(LoginFraming framing, int status) {
    AuthMsg auth;
    auth.mutable_rfc6287_challenge_result()->set_result(
        static_cast<agent::auth::v1::AuthRFC6287Result::AuthRFC6287Status>(status));
    return frameOf(framing, auth);
}

std::string encodeResponse(LoginFraming framing, const std::string& response) {
    AuthMsg auth;
    auth.mutable_rfc6287_response()->set_response(response);
    return frameOf(framing, auth);
}

bool decodeResponse(LoginFraming framing, const std::string& frame, std::string& response) {
    AuthMsg auth;
    if (!authOf(framing, frame, auth) || !auth.has_rfc6287_response()) {
        return false;
    }
    response = auth.rfc6287_response().response();
    return true;
}

bool decodeChallenge(LoginFraming framing, const std::string& frame, std::string& challenge) {
    AuthMsg auth;
    if (!authOf(framing, frame, auth) || !auth.has_rfc6287_challenge()) {
        return false;
    }
    challenge = auth.rfc6287_challenge().challenge();
    return true;
}

int decodeResult(LoginFraming framing, const std::string& frame) {
    AuthMsg auth;
    if (!authOf(framing, frame, auth) || !auth.has_rfc6287_challenge_result()) {
        return -1;
    }
    return static_cast<int>(auth.rfc6287_challenge_result().result());
}

} // namespace cloudsim
