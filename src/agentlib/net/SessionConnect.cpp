#include "agentlib/net/SessionConnect.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <sstream>
#include <string>

#include "agentlib/net/ExchangeGuard.h"
#include "agentlib/net/NetworkSecurity.h"
#include "agentlib/net/WebSocketLink.h"

namespace {

// A pointer to the protected member, formed through a derived class.
struct SessionSocketAccess : Poco::Net::HTTPClientSession {
    using Poco::Net::HTTPSession::attachSocket;
};
constexpr auto kAttachSocket = &SessionSocketAccess::attachSocket;

// The session's own request changes for its proxy (virtual: an HTTPS
// session, whose proxy only tunnels, adds nothing).
struct SessionProxyAccess : Poco::Net::HTTPClientSession {
    using Poco::Net::HTTPClientSession::proxyAuthenticate;
    using Poco::Net::HTTPClientSession::proxyRequestPrefix;
};
constexpr auto kProxyRequestPrefix = &SessionProxyAccess::proxyRequestPrefix;
constexpr auto kProxyAuthenticate = &SessionProxyAccess::proxyAuthenticate;

constexpr const char* kWhat = "connection to the tenant";

[[noreturn]] void refuseReconnect() {
    throw Poco::IOException("connection ended; no new connection outside the exchange's deadline");
}

class GuardedHttpSession : public Poco::Net::HTTPClientSession {
public:
    using HTTPClientSession::HTTPClientSession;

protected:
    void connect(const Poco::Net::SocketAddress&) override { refuseReconnect(); }
};

class GuardedHttpsSession : public Poco::Net::HTTPSClientSession {
public:
    using HTTPSClientSession::HTTPSClientSession;

protected:
    void connect(const Poco::Net::SocketAddress&) override { refuseReconnect(); }
};

}  // namespace

std::shared_ptr<Poco::Net::HTTPClientSession> makeGuardedClientSession(const Poco::URI& uri) {
    if (isSecureScheme(uri.getScheme())) {
        return std::make_shared<GuardedHttpsSession>(uri.getHost(), uri.getPort(), clientContextVerifying());
    }
    return std::make_shared<GuardedHttpSession>(uri.getHost(), uri.getPort());
}

Poco::Net::Context::Ptr tlsContextOf(Poco::Net::HTTPClientSession& session) {
    if (dynamic_cast<Poco::Net::SecureStreamSocketImpl*>(session.socket().impl()) == nullptr) return nullptr;
    return Poco::Net::SecureStreamSocket(session.socket()).context();
}

bool sessionUsesProxy(const Poco::Net::HTTPClientSession& session) {
    return !session.getProxyHost().empty() && !session.bypassProxy();
}

Poco::Net::HTTPRequest proxyTunnelRequest(const Poco::Net::HTTPClientSession& session) {
    using Poco::Net::HTTPRequest;
    // An IPv6 literal is bracketed, or its colons would run into the port's.
    const std::string& host = session.getHost();
    const std::string authority =
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(session.getPort());
    HTTPRequest connect(HTTPRequest::HTTP_CONNECT, authority, Poco::Net::HTTPMessage::HTTP_1_1);
    connect.setHost(session.getHost(), session.getPort());
    if (!session.getProxyUsername().empty()) {
        Poco::Net::HTTPBasicCredentials(session.getProxyUsername(), session.getProxyPassword())
            .proxyAuthenticate(connect);
    }
    return connect;
}

void checkProxyTunnelAnswer(const Poco::Net::HTTPResponse& answer) {
    if (answer.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
        throw Poco::Net::HTTPException("Cannot establish proxy connection", answer.getReason());
    }
}

void openProxyTunnel(Poco::Net::StreamSocket& socket, Poco::Net::HTTPClientSession& session) {
    Poco::Net::HTTPRequest connect = proxyTunnelRequest(session);
    Poco::Net::HTTPClientSession tunnel(socket);
    tunnel.setTimeout(session.getTimeout());
    tunnel.sendRequest(connect).flush();
    Poco::Net::HTTPResponse answer;
    tunnel.receiveResponse(answer);
    tunnel.detachSocket();  // the socket stays open for the TLS handshake
    checkProxyTunnelAnswer(answer);
}

void attachSessionSocket(Poco::Net::HTTPClientSession& session, const Poco::Net::StreamSocket& socket) {
    (session.*kAttachSocket)(socket);
}

void writeRequestHead(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request) {
    if (!request.has(Poco::Net::HTTPRequest::HOST) && !session.getHost().empty()) {
        request.setHost(session.getHost(), session.getPort());
    }
    if (sessionUsesProxy(session)) {
        request.setURI((session.*kProxyRequestPrefix)() + request.getURI());
        (session.*kProxyAuthenticate)(request);
    }
    std::ostringstream text;
    request.write(text);
    const std::string head = text.str();
    Poco::Net::StreamSocket socket = session.socket();
    std::size_t sent = 0;
    while (sent < head.size()) {
        const int n = socket.sendBytes(head.data() + sent, static_cast<int>(head.size() - sent));
        // A blocking TLS write reports a wait that ran out as "would block".
        if (n < 0) throw Poco::TimeoutException("request to " + session.getHost());
        if (n == 0) throw Poco::Net::NetException("connection closed during the request to " + session.getHost());
        sent += static_cast<std::size_t>(n);
    }
}

void connectSessionWithin(Poco::Net::HTTPClientSession& session, ExchangeGuard& deadline) {
    const bool proxied = sessionUsesProxy(session);
    const Poco::Net::SocketAddress address = proxied
                                                 ? Poco::Net::SocketAddress(session.getProxyHost(), session.getProxyPort())
                                                 : Poco::Net::SocketAddress(session.getHost(), session.getPort());
    Poco::Net::StreamSocket socket(address.family());
    deadline.guard(socket.impl()->sockfd());
    try {
        // Each wait is bounded by what is left; the deadline ends it anyway.
        auto bounded = [&](Poco::Timespan timeout) {
            const int64_t left = deadline.remainingMs(kWhat);
            const Poco::Timespan rest(static_cast<Poco::Timespan::TimeDiff>(left) * 1000);
            return left >= 0 && rest < timeout ? rest : timeout;
        };
        socket.connect(address, bounded(session.getTimeout()));
        const Poco::Timespan timeout = bounded(session.getTimeout());
        socket.setReceiveTimeout(timeout);
        socket.setSendTimeout(timeout);
        Poco::Net::Context::Ptr tls = tlsContextOf(session);
        if (proxied && tls) openProxyTunnel(socket, session);
        if (tls) {
            // The peer name is set before the handshake, so that the
            // certificate is checked against the tenant's host name.
            attachSessionSocket(session, Poco::Net::SecureStreamSocket::attach(socket, session.getHost(), tls));
        } else {
            attachSessionSocket(session, socket);
        }
    } catch (const Poco::Exception&) {
        // The socket closes on the way out; the guard lets go of it too.
        const bool fired = deadline.fired();
        deadline.release();
        if (fired) throw Poco::TimeoutException(kWhat);
        throw;
    }
    // A session not kept alive, or older than its keep-alive time-out (counted
    // from its creation), would drop this connection on the first request.
    session.setKeepAlive(true);
    session.setKeepAliveTimeout(Poco::Timespan(24 * 3600, 0));
}
