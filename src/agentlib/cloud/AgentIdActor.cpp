#include "agentlib/cloud/AgentIdActor.h"

#include <algorithm>
#include <istream>
#include <sstream>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/cloud/Authentication.h"
#include "agentlib/cloud/LinkAnswer.h"
#include "agentlib/cloud/NetworkInterfaces.h"
#include "agentlib/core/AgentHelpers.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/PlatformInfo.h"
#include "agentlib/net/BaseWebSocket.h"
#include "agentlib/net/ExchangeGuard.h"
#include "agentlib/net/HttpHelpers.h"
#include "agentlib/net/ProxyConfig.h"
#include "agentlib/net/SessionConnect.h"
#include "agentlib/net/WebSocketLink.h"
#include "agentlib/net/WebSocketRedirects.h"

namespace {

// The answer is one small message; a larger body is not the cloud's.
constexpr std::streamsize kMaxBodyBytes = 1024 * 1024;

constexpr const char* kExchangeName = "agent id request";

// The cloud link's handshake limit ("websocket.connect-timeout", minutes):
// the same tenant, the same patience.
int64_t exchangeLimitMs() {
    return webSocketConnectTimeoutMs(getConfigIntOr("websocket.connect-timeout", 1));
}

std::shared_ptr<Poco::Net::HTTPClientSession> sessionFor(const Poco::URI& uri) {
    auto session = makeGuardedClientSession(uri);
    applyProxyConfig(*session);
    return session;
}

} // namespace

Props AgentIdActor::props(std::string const& tenantUrl, std::string const& secret) {
    return Props([tenantUrl, secret]() -> Actor* { return new AgentIdActor(tenantUrl, secret); });
}

AgentIdActor::AgentIdActor(std::string tenantUrl, std::string secret)
    : m_tenantUrl(std::move(tenantUrl)), m_secret(std::move(secret)) {}

AgentIdActor::~AgentIdActor() noexcept(false) = default;

void AgentIdActor::preStart() {
    m_backoff.init(config().getInt("max-retries"), static_cast<uint64_t>(config().getInt("min-backoff-interval")),
                   static_cast<uint64_t>(config().getInt("max-backoff-interval")));
    tell(self(), DoRequest(), self());
    if (logLevel() >= 6) log(6, "Requesting agent id from " + m_tenantUrl);
}

void AgentIdActor::receive(std::shared_ptr<Message const> const& message) {
    if (message != DoRequest()) return;
    if (MessagePtr result = requestAgentId()) {
        tell(parent(), result, self());
        tell(self(), Actor::POISON_PILL, self());
        return;
    }
    const uint64_t wait = m_backoff.next();
    if (logLevel() >= 7) log(7, "Retrying agent id request in " + std::to_string(wait) + " milliseconds");
    tellAfter(self(), DoRequest(), static_cast<int64_t>(wait), self());
}

void AgentIdActor::fail(const std::string& text) { logAttempt(text); }

std::shared_ptr<Message const> AgentIdActor::requestAgentId() {
    WebSocketRedirects redirects(static_cast<uint32_t>(std::max(config().getInt("max-uri-redirects"), 0)));
    try {
        Poco::URI uri(m_tenantUrl + "/agents");
        while (true) {
            if (redirects.count() > redirects.limit()) {
                fail("Agent ID request failed: Too many URI redirects " + uri.toString());
                return nullptr;
            }
            auto session = sessionFor(uri);
            Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, uri.getPath(),
                                           Poco::Net::HTTPMessage::HTTP_1_1);
            NetworkInterfaceInfo identity;
            if (!simulatedBehavior() && primaryInterface(identity)) {
                request.set("Kesto-IPv4-Address", identity.address.toString());
                request.set("Kesto-IPv4-Subnet", std::to_string(identity.prefix));
            }
            request.set("User-agent", defaultUserAgent());
            request.set("Kesto-Version", agentVersion());
            request.set("Kesto-OS-Version", osName());
            request.set("Kesto-Agent-Protocol", "2");
            request.set("Kesto-Agent-Type", config().getString("agent-type"));
            request.setContentLength(0);
            Poco::Net::HTTPBasicCredentials(Auth::signedToken(m_secret), "").authenticate(request);

            Poco::Net::HTTPResponse response;
            std::string body;
            {
                // One deadline for the whole exchange, connect to answer: a
                // tenant that accepts and then stays silent must not hold
                // this thread (nor a stop of the process) for a time-out per
                // read. Declared after the session: it stops guarding the
                // socket before the session closes it.
                ExchangeGuard deadline = ExchangeGuard::after(exchangeLimitMs());
                BlockingSection blocking;
                try {
                    connectSessionWithin(*session, deadline);
                    session->sendRequest(request).flush();
                    std::istream& in = session->receiveResponse(response);
                    const int status = static_cast<int>(response.getStatus());
                    if (status < 300) {
                        std::ostringstream out;
                        char chunk[4096];
                        std::streamsize total = 0;
                        while (in.read(chunk, sizeof(chunk)) || in.gcount() > 0) {
                            total += in.gcount();
                            if (total > kMaxBodyBytes) break;
                            out.write(chunk, in.gcount());
                        }
                        deadline.throwIfFired(kExchangeName);
                        if (total > kMaxBodyBytes) {
                            fail("Agent ID request failed: answer larger than " + std::to_string(kMaxBodyBytes) +
                                 " bytes");
                            return nullptr;
                        }
                        body = out.str();
                    }
                } catch (const Poco::Exception&) {
                    deadline.throwIfFired(kExchangeName);
                    throw;
                }
            }
            const int status = static_cast<int>(response.getStatus());
            if (status == Poco::Net::HTTPResponse::HTTP_SEE_OTHER ||
                status == Poco::Net::HTTPResponse::HTTP_PERMANENT_REDIRECT) {
                // A relative Location is resolved against this request; a
                // downgrade to http is refused: the request carries the token.
                uri = redirects.follow(uri, response.get("Location", ""));
                continue;
            }
            if (status < 300) {
                auto message = newMessage(0);
                std::istringstream in(body);
                if (!Message::parseV1(*message, in)) {
                    // A captive portal or a proxy's page is no reason to end
                    // the process (and restart it in a loop): retry later.
                    fail("Agent ID request failed: the answer (" + std::to_string(body.size()) +
                         " bytes) is no agent message");
                    noteLinkAnswer(LinkAnswer::Failed, "the answer to the agent id request is no agent message");
                    return nullptr;
                }
                noteLinkAnswer(LinkAnswer::Accepted, "agent id received");
                return message;
            }
            const int override = httpStatusBackoff(static_cast<unsigned>(status));
            if (override != 0) {
                m_backoff.init(config().getInt("max-retries"), static_cast<uint64_t>(override),
                               static_cast<uint64_t>(override));
            }
            fail("Agent ID request failed: " + httpErrorText(response));
            noteLinkAnswer(linkAnswerForStatus(status), httpErrorText(response));
            return nullptr;
        }
    } catch (const Poco::Exception& error) {
        fail("Agent ID request failed: " + error.displayText());
        noteLinkAnswer(LinkAnswer::Unreachable, error.displayText());
        return nullptr;
    }
}
