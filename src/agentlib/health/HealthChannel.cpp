#include "agentlib/health/HealthChannel.h"

#include <utility>

#include "agentlib/cloud/HealthChallengeRespWorker.h"
#include "agentlib/codec/Codec.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/PlatformInfo.h"
#include "agentlib/health/HealthChannelUrl.h"
#include "agentlib/health/HealthMessages.h"
#include "agentlib/net/SessionMessages.h"
#include "agentlib/runtime_services/ActorProps.h"

HealthChannel::HealthChannel(Settings settings) : m_settings(std::move(settings)) {}

bool HealthChannel::open(const std::function<void(const Poco::URI&)>& beforeOpening) {
    if (m_webSocket) {
        log(3, "tryConnect attempted when m_webSocket " + nameOf(m_webSocket) + " already exists");
        return false;
    }
    // A setting the installer writes may be missing: an attempt that fails
    // and is tried again later, not the end of the process.
    const std::optional<Poco::URI> url = configuredHealthChannelUrl(m_settings.socket, m_settings.notConfigured);
    if (!url) return false;
    if (beforeOpening) beforeOpening(*url);
    m_webSocket = Actor::actorOf(ActorProps::baseWebSocket(healthChannelRequest(*url), "", "",
                                                           config().getInt(m_settings.pingIntervalKey),
                                                           config().getInt(m_settings.receiveTimeoutKey),
                                                           m_settings.reportPongs, m_settings.verbose, ""),
                                 m_settings.webSocketName);
    Actor::watch(m_webSocket);
    return true;
}

void HealthChannel::connected() {
    if (!m_loginWorker) {
        m_loginWorker = Actor::actorOf(Auth::HealthChallengeRespWorker::props(m_webSocket, tenantSecret()),
                                       m_settings.loginWorkerName);
        Actor::watch(m_loginWorker);
    } else {
        log(3, "Auth worker already exists at connection start!");
    }
    Actor::tell(m_webSocket, registerCommand(), Actor::self());
}

std::optional<HealthMsg> HealthChannel::read(const std::string& bytes) {
    sendAckNow(Actor::currentMessage());
    HealthMsg health;
    if (!parseSingleDelimited(bytes, health)) {
        log(7, "Failed to deserialize health message!");
        return std::nullopt;
    }
    return health;
}

void HealthChannel::forwardLogin(const agent::auth::v1::AuthMsg& step) {
    auto forward = socketCommand();
    *forward->protocol.mutable_v1()->mutable_auth() = step;
    Actor::tell(m_loginWorker, std::move(forward), Actor::self());
}

HealthChannel::LoginResult HealthChannel::loginResult(const agent::auth::v1::AuthMsg& message) {
    if (!message.has_rfc6287_challenge_result()) return LoginResult::NotAResult;
    m_loggedIn = message.rfc6287_challenge_result().result() == agent::auth::v1::AuthRFC6287Result::SUCCESS;
    if (m_loggedIn) return LoginResult::Accepted;
    close();
    return LoginResult::Refused;
}

HealthChannel::Part HealthChannel::forget(const ActorRef& ended) {
    if (ended && ended == m_loginWorker) {
        m_loginWorker.reset();
        return Part::LoginWorker;
    }
    if (ended && ended == m_webSocket) {
        m_webSocket.reset();
        m_loggedIn = false;
        return Part::WebSocket;
    }
    return Part::Neither;
}

void HealthChannel::write(std::string bytes) {
    Actor::tell(m_webSocket, writeCommand(std::move(bytes)), Actor::self());
}

void HealthChannel::close() { Actor::tell(m_webSocket, Actor::POISON_PILL, Actor::self()); }

void HealthChannel::release() {
    m_webSocket.reset();
    m_loginWorker.reset();
}
