#include "agentlib/net/BaseWebSocket.h"

#include <algorithm>
#include <atomic>
#include <functional>

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>
#include <Poco/URI.h>
#include <Poco/URIStreamFactory.h>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/runtime_services/NamedTimers.h"
#include "agentlib/net/BaseWebSocketReceiver.h"
#include "agentlib/net/NetworkSecurity.h"
#include "agentlib/net/SessionMessages.h"
#include "agentlib/net/WebSocketNB.h"
#include "agentlib/net/WebSocketUpgradeRequest.h"
#include "agentlib/schemas/DebugString.h"

namespace {

using Poco::Net::WebSocketNB;
constexpr int kBinaryFrame = int(WebSocketNB::FRAME_FLAG_FIN) | int(WebSocketNB::FRAME_OP_BINARY);
// A smaller switch period would keep the actor busy for nothing.
constexpr int32_t kMinDisablePollMs = 10;

struct Explanation {
    const char* message;
    const char* text;
};

const Explanation kExplanations[] = {
    {"Cannot upgrade to WebSocket connection: Not Found",
     ": A device with the specified IP Address could not be found or was offline."},
    {"Cannot upgrade to WebSocket connection: Upgrade Required", ": Your tunnel client requires an upgrade."},
    {"Cannot upgrade to WebSocket connection: Forbidden",
     ": You do not have permission to create a tunnel to this tenant."},
    {"Cannot upgrade to WebSocket connection: Method Not Allowed", ": The protocol you selected is not recognized."},
};

int32_t disablePollMs() {
    return std::max(config().getInt("BaseWebSocket.disable-poll-ms"), kMinDisablePollMs);
}

}  // namespace

std::string webSocketFailureText(const Poco::Exception& error) {
    std::string text = error.displayText();
    if (dynamic_cast<const Poco::Net::WebSocketException*>(&error) != nullptr) {
        for (const Explanation& explanation : kExplanations) {
            if (error.message() == explanation.message) return text + explanation.text;
        }
    }
    return text;
}

int64_t webSocketConnectTimeoutMs(int32_t minutes) {
    return minutes > 0 ? int64_t{minutes} * 60000 : minutes;
}

template <class S, class R>
Props BaseWebSocketActor<S, R>::props(const HttpRequest& description, const std::string& user,
                                      const std::string& password, const int& pingIntervalMs,
                                      const int& receiveTimeoutS, const bool& reportPongs, const bool& verbose,
                                      std::string name) {
    return Props([description, user, password, pingIntervalMs, receiveTimeoutS, reportPongs, verbose,
                  name = std::move(name)]() -> Actor* {
        return new BaseWebSocketActor<S, R>(description, user, password, pingIntervalMs, receiveTimeoutS,
                                            reportPongs, verbose, name);
    });
}

template <class S, class R>
BaseWebSocketActor<S, R>::BaseWebSocketActor(const HttpRequest& description, const std::string& user,
                                             const std::string& password, int pingIntervalMs, int receiveTimeoutS,
                                             bool reportPongs, bool verbose, std::string name)
    : m_redirects(static_cast<uint32_t>(std::max(config().getInt("max-uri-redirects"), 0))),
      m_pingIntervalMs(pingIntervalMs),
      m_receiveTimeoutS(receiveTimeoutS),
      m_reportPongs(reportPongs),
      m_verbose(verbose),
      m_name(std::move(name)),
      m_url(description.uri()) {
    m_request = makeUpgradeRequest(description, user, password);
    // The user may be a bearer token: neither it nor the password is logged.
    if (!user.empty()) logLine(7, "authenticating with Basic credentials");
}

template <class S, class R>
BaseWebSocketActor<S, R>::~BaseWebSocketActor() noexcept(false) = default;

template <class S, class R>
void BaseWebSocketActor<S, R>::logLine(int level, const std::string& text) const {
    if (m_verbose && logLevel() >= level) log(level, text);
}

template <class S, class R>
int64_t BaseWebSocketActor<S, R>::connectTimeoutMs() const {
    return webSocketConnectTimeoutMs(config().getInt("websocket.connect-timeout"));
}

template <class S, class R>
bool BaseWebSocketActor<S, R>::isDisabled() {
    const std::string key = (m_name.empty() ? cell()->name() : m_name) + ".disable";
    std::string text;
    if (!config().tryGetString(key, text) || text.empty()) return false;
    // A value that is no number ends the actor.
    return Poco::NumberParser::parse(text) != 0;
}

template <class S, class R>
void BaseWebSocketActor<S, R>::preStart() {
    m_handler = parent();
    tellAfter(self(), NamedTimers::checkDisabled(), disablePollMs(), self());
    if (isDisabled()) {
        logLine(4, "Websocket disabled " + m_url);
        m_enabled = false;
        return;
    }
    logLine(6, "Opening websocket " + m_url);
    m_enabled = true;
    createSession();
}

template <class S, class R>
void BaseWebSocketActor<S, R>::postStop() {
    // Stopped by the owner while the link is up: the server hears a close
    // frame, then the end of the connection; the receiver child, stopped
    // first, has withdrawn its readiness request already.
    if (!m_ending) endLink();
    m_link.release();
}

template <class S, class R>
void BaseWebSocketActor<S, R>::createSession() {
    try {
        m_link.open(Poco::URI(m_url), m_request, static_cast<int>(connectTimeoutMs()));
    } catch (const Poco::Exception& error) {
        closeWithError(webSocketFailureText(error));
        return;
    }
    connectStep();
}

template <class S, class R>
void BaseWebSocketActor<S, R>::connectStep() {
    try {
        m_redirects.checkLimit(m_url);
        if (!m_link.step()) return;
    } catch (const Poco::URIRedirection& redirection) {
        followRedirection(redirection.uri());
        return;
    } catch (const Poco::Exception& error) {
        closeWithError(webSocketFailureText(error));
        return;
    }
    logLine(6, "WebSocket connected for " + m_url);
    m_connected = true;
    auto event = newMessage(Message::kInternalId);
    event->protocol.mutable_v1()->mutable_tcp_event()->mutable_connected();
    tell(m_handler, event, self());
    tell(self(), NamedTimers::baseWebSocketPing(), self());
}

template <class S, class R>
void BaseWebSocketActor<S, R>::followRedirection(const std::string& location) {
    Poco::URI next;
    try {
        // Relative locations are resolved; a downgrade to http is refused.
        next = m_redirects.follow(Poco::URI(m_url), location);
    } catch (const Poco::Exception& error) {
        closeWithError(webSocketFailureText(error));
        return;
    }
    m_url = next.toString();
    m_request->setURI(upgradeTarget(next));
    m_request->erase(Poco::Net::HTTPRequest::HOST);
    createSession();
}

template <class S, class R>
void BaseWebSocketActor<S, R>::receive(const SelecterMessage& reply) {
    if (m_connected || m_ending) return;
    if (reply.ops() == 0) {
        closeWithError("timeout");
        return;
    }
    if (m_enabled) connectStep();
}

template <class S, class R>
void BaseWebSocketActor<S, R>::receive(int, const TcpCommand& command) {
    if (!m_connected) {
        logLine(6, "received out-of-sequence message " + shortDebugString(command, 0));
        return;
    }
    switch (command.msg_case()) {
        case TcpCommand::kRegister:
            registerHandler();
            break;
        case TcpCommand::kWrite:
            send(command.write());
            break;
        case TcpCommand::kCloseCommand:
            close();
            break;
        default:
            unhandled();
            break;
    }
}

template <class S, class R>
void BaseWebSocketActor<S, R>::registerHandler() {
    if (m_receiver) {
        // Two readers on one socket would cut each other's frames.
        logLine(4, "already registered; a second register is ignored");
        return;
    }
    static std::atomic<uint32_t> receivers{0};
    m_handler = sender();
    // The receiver reads in the link's turn, as this actor writes.
    m_receiver = actorOf(R::props(m_link.socket(), m_link.turn(), m_handler, m_receiveTimeoutS, m_reportPongs),
                         "WsReceiver" + std::to_string(receivers.fetch_add(1)));
    watch(m_receiver);
}

template <class S, class R>
bool BaseWebSocketActor<S, R>::writeOrClose(const std::function<void()>& write) {
    try {
        write();
    } catch (const Poco::Exception& error) {
        logLine(4, "BaseWebSocket exception: " + error.displayText());
        close();
        return false;
    }
    return true;
}

template <class S, class R>
void BaseWebSocketActor<S, R>::send(const std::string& bytes) {
    if (m_connected) {
        writeOrClose([&] { m_link.sendFrame(bytes.data(), static_cast<int>(bytes.size()), kBinaryFrame); });
    }
    sendAckNow(currentMessage());
}

template <class S, class R>
void BaseWebSocketActor<S, R>::sendPing() {
    if (!m_connected) return;
    logLine(7, "sending ping " + std::to_string(m_link.pingCount()));
    if (!writeOrClose([this] { m_link.sendPing(); })) return;
    // No interval: the one ping at connection, no flood of them.
    if (m_pingIntervalMs > 0) tellAfter(self(), NamedTimers::baseWebSocketPing(), m_pingIntervalMs, self());
}

template <class S, class R>
void BaseWebSocketActor<S, R>::checkDisabled() {
    const bool disabled = isDisabled();
    if (m_enabled == disabled) close();  // the switch changed since the start
    tellAfter(self(), NamedTimers::checkDisabled(), disablePollMs(), self());
}

template <class S, class R>
void BaseWebSocketActor<S, R>::receiveSingleton(std::shared_ptr<Message const> const& message) {
    if (message == NamedTimers::baseWebSocketPing()) {
        sendPing();
    } else if (message == NamedTimers::checkDisabled()) {
        checkDisabled();
    } else {
        unhandled();
    }
}

template <class S, class R>
void BaseWebSocketActor<S, R>::closeWithError(const std::string& text) {
    if (m_ending) return;
    m_ending = true;
    logLine(4, text);
    auto event = newMessage(Message::kInternalId);
    TcpConnectionClosed* closed = event->protocol.mutable_v1()->mutable_tcp_event()->mutable_connection_closed();
    closed->set_reason(TcpConnectionClosed::ERROR_CLOSED);
    closed->set_error_cause(text);
    tell(m_handler, event, self());
    tell(self(), Actor::POISON_PILL, self());
}

template <class S, class R>
void BaseWebSocketActor<S, R>::close() {
    if (m_ending) return;
    endLink();
    tell(self(), Actor::POISON_PILL, self());
}

template <class S, class R>
void BaseWebSocketActor<S, R>::endLink() {
    m_ending = true;
    const bool wasConnected = m_connected;
    m_connected = false;
    m_redirects.reset();
    if (wasConnected) {
        try {
            m_link.shutdown();
        } catch (const Poco::Exception& error) {
            logLine(7, "close frame not sent: " + error.displayText());
        }
    }
}

template class BaseWebSocketActor<Poco::Net::WebSocketNB, BaseWebSocketReceiver<Poco::Net::WebSocketNB>>;
