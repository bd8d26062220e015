#include "agentlib/net/WebSocketNB.h"

#include <Poco/Base64Encoder.h>
#include <Poco/BinaryWriter.h>
#include <Poco/Buffer.h>
#include <Poco/Error.h>
#include <Poco/MemoryStream.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/Net/WebSocketImpl.h>
#include <Poco/Random.h>
#include <Poco/SHA1Engine.h>
#include <Poco/String.h>
#include <Poco/Timespan.h>
#include <Poco/URIStreamFactory.h>

#include <sstream>

#include "agentlib/actor/Dispatcher.h"
#include "agentlib/core/ActorAbortException.h"
#include "agentlib/net/ProxyConfig.h"
#include "agentlib/net/SelecterBase.h"

namespace {

constexpr int kRead = 1;
constexpr int kAllOps = 7; // READ, WRITE and EXCEPTION

// HTTPSession::attachSocket is protected in Poco 1.11; a pointer to it,
// formed through a derived class, lets the handshake hand its own connected
// socket to the owner's session.
struct SessionSocketAccess : Poco::Net::HTTPClientSession {
    using Poco::Net::HTTPSession::attachSocket;
};
constexpr auto kAttachSocket = &SessionSocketAccess::attachSocket;

std::string base64(const unsigned char* data, std::size_t size) {
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    encoder.close();
    return out.str();
}

// The TLS context of an HTTPS session (whose socket is created on it), or
// null for a plain HTTP session.
Poco::Net::Context::Ptr tlsContextOf(Poco::Net::HTTPClientSession& session) {
    if (dynamic_cast<Poco::Net::SecureStreamSocketImpl*>(session.socket().impl()) == nullptr) return nullptr;
    return Poco::Net::SecureStreamSocket(session.socket()).context();
}

} // namespace

namespace Poco::Net {

const std::string WebSocketNB::WEBSOCKET_GUID("258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
const std::string WebSocketNB::WEBSOCKET_VERSION("13");

WebSocketNB::WebSocketNB(std::shared_ptr<HTTPClientSession> session, std::shared_ptr<HTTPRequest> request,
                         int connectTimeoutMs)
    : m_session(std::move(session)), m_request(std::move(request)), m_key(createKey()),
      m_connectTimeoutMs(connectTimeoutMs) {
    applyProxyConfig(*m_session);
}

bool WebSocketNB::connectNB(HTTPResponse& response) {
    switch (m_state) {
    case NotStarted:
        m_state = Connecting;
        startConnect();
        return false;
    case Connecting:
        m_state = RequestSent;
        sendUpgradeRequest();
        return false;
    case RequestSent:
        return readUpgradeResponse(response);
    default:
        throw ActorAbortException("WebSocketNB::connectNB bad state");
    }
}

bool WebSocketNB::throughProxy() const {
    return !m_session->getProxyHost().empty() && !m_session->bypassProxy();
}

void WebSocketNB::startConnect() {
    m_session->setKeepAlive(true);
    SocketAddress address = throughProxy() ? SocketAddress(m_session->getProxyHost(), m_session->getProxyPort())
                                           : SocketAddress(m_session->getHost(), m_session->getPort());
    m_connecting = std::make_shared<StreamSocket>(address.family());
    m_connecting->connectNB(address);
    m_connecting->setReceiveTimeout(m_session->getTimeout());
    m_connecting->setSendTimeout(m_session->getTimeout());
    requestReadiness(kAllOps);
}

void WebSocketNB::requestReadiness(int ops) {
    SelecterBase::select(m_connecting, ops, m_connectTimeoutMs > 0 ? m_connectTimeoutMs : -1);
}

void WebSocketNB::openTunnel() {
    // The tenant's TLS runs end to end through the proxy: the proxy never
    // sees the upgrade request or its Basic token, and the certificate is
    // checked against the tenant's name, not the proxy's.
    const std::string authority = m_session->getHost() + ":" + std::to_string(m_session->getPort());
    HTTPRequest connect(HTTPRequest::HTTP_CONNECT, authority, HTTPMessage::HTTP_1_1);
    connect.setHost(m_session->getHost(), m_session->getPort());
    if (!m_session->getProxyUsername().empty()) {
        HTTPBasicCredentials(m_session->getProxyUsername(), m_session->getProxyPassword()).proxyAuthenticate(connect);
    }
    HTTPClientSession tunnel(*m_connecting);
    tunnel.setTimeout(m_session->getTimeout());
    tunnel.sendRequest(connect).flush();
    HTTPResponse answer;
    tunnel.receiveResponse(answer);
    tunnel.detachSocket(); // the socket stays open for the TLS handshake
    if (answer.getStatus() != HTTPResponse::HTTP_OK) {
        throw HTTPException("Cannot establish proxy connection", answer.getReason());
    }
}

void WebSocketNB::sendUpgradeRequest() {
    const int error = m_connecting->impl()->socketError();
    if (error != 0) throw WebSocketException(Poco::Error::getMessage(error), 0);

    m_connecting->setBlocking(true);
    BlockingSection blocking;
    Context::Ptr tls = tlsContextOf(*m_session);
    if (throughProxy() && tls) openTunnel();
    if (tls) {
        // The peer name is set before the TLS handshake so that the server's
        // certificate is checked against the tenant's host name.
        SecureStreamSocket secure = SecureStreamSocket::attach(*m_connecting, m_session->getHost(), tls);
        (m_session.get()->*kAttachSocket)(secure);
    } else {
        (m_session.get()->*kAttachSocket)(*m_connecting);
    }
    // A session older than its keep-alive time-out would otherwise drop the
    // connected socket and reconnect blocking on the first request.
    m_session->setKeepAliveTimeout(Poco::Timespan(24 * 3600, 0));

    m_request->set("Connection", "Upgrade");
    m_request->set("Upgrade", "websocket");
    m_request->set("Sec-WebSocket-Version", WEBSOCKET_VERSION);
    m_request->set("Sec-WebSocket-Key", m_key);
    m_request->setChunkedTransferEncoding(false);
    m_session->setKeepAlive(true);
    m_session->sendRequest(*m_request).flush();
    requestReadiness(kRead);
}

bool WebSocketNB::readUpgradeResponse(HTTPResponse& response) {
    BlockingSection blocking;
    m_state = ResponseRead;
    m_session->receiveResponse(response);
    switch (response.getStatus()) {
    case HTTPResponse::HTTP_SWITCHING_PROTOCOLS: {
        StreamSocket connected(completeHandshake(*m_session, response, m_key));
        *this = connected;
        // Frames are small and each goes out in one write: without this, a
        // frame behind one not yet acknowledged waits for the peer's delayed
        // acknowledgement (up to 40 ms).
        try {
            setNoDelay(true);
        } catch (const Poco::Exception&) {
            // Only slower small frames.
        }
        m_session.reset();
        m_request.reset();
        m_connecting.reset();
        return true;
    }
    case HTTPResponse::HTTP_SEE_OTHER:
    case HTTPResponse::HTTP_PERMANENT_REDIRECT: {
        m_state = NotStarted;
        m_session.reset();
        m_request.reset();
        m_connecting.reset();
        throw Poco::URIRedirection(response.get("Location", ""));
    }
    case HTTPResponse::HTTP_UNAUTHORIZED:
        throw WebSocketException("Not authorized", WebSocket::WS_ERR_UNAUTHORIZED);
    case HTTPResponse::HTTP_OK:
        throw WebSocketException("The server does not understand the WebSocket protocol",
                                 WebSocket::WS_ERR_NO_HANDSHAKE);
    default:
        throw WebSocketException("Cannot upgrade to WebSocket connection", response.getReason(),
                                 WebSocket::WS_ERR_NO_HANDSHAKE);
    }
}

WebSocketImpl* WebSocketNB::completeHandshake(HTTPClientSession& session, HTTPResponse& response,
                                              const std::string& key) {
    if (Poco::icompare(response.get("Connection", ""), "Upgrade") != 0) {
        throw WebSocketException("No Connection: Upgrade header in handshake response",
                                 WebSocket::WS_ERR_NO_HANDSHAKE);
    }
    if (Poco::icompare(response.get("Upgrade", ""), "websocket") != 0) {
        throw WebSocketException("No Upgrade: websocket header in handshake response",
                                 WebSocket::WS_ERR_NO_HANDSHAKE);
    }
    if (response.get("Sec-WebSocket-Accept", "") != computeAccept(key)) {
        throw WebSocketException("Invalid or missing Sec-WebSocket-Accept header in handshake response",
                                 WebSocket::WS_ERR_HANDSHAKE_ACCEPT);
    }
    // The implementation copies what the session has buffered past the
    // answer's header, so frames the server sent at once are not lost.
    return new WebSocketImpl(static_cast<StreamSocketImpl*>(session.detachSocket().impl()), session, true);
}

int WebSocketNB::sendFrame(const void* buffer, int length, int flags) {
    return static_cast<WebSocketImpl*>(impl())->sendBytes(buffer, length, flags | FRAME_OP_SETRAW);
}

int WebSocketNB::receiveFrame(void* buffer, int length, int& flags) {
    auto* socket = static_cast<WebSocketImpl*>(impl());
    int received = socket->receiveBytes(buffer, length, 0);
    flags = socket->frameFlags();
    return received;
}

void WebSocketNB::shutdown() { shutdown(1000, ""); }

void WebSocketNB::shutdown(Poco::UInt16 statusCode, const std::string& statusMessage) {
    Poco::Buffer<char> payload(statusMessage.size() + 2);
    Poco::MemoryOutputStream out(payload.begin(), payload.size());
    Poco::BinaryWriter writer(out, Poco::BinaryWriter::NETWORK_BYTE_ORDER);
    writer << statusCode;
    writer.writeRaw(statusMessage);
    sendFrame(payload.begin(), static_cast<int>(payload.size()), int(FRAME_FLAG_FIN) | int(FRAME_OP_CLOSE));
}

WebSocketNB& WebSocketNB::operator=(const Socket& socket) {
    if (dynamic_cast<WebSocketImpl*>(socket.impl()) == nullptr) {
        throw Poco::InvalidArgumentException("Cannot assign incompatible socket");
    }
    Socket::operator=(socket);
    return *this;
}

std::string WebSocketNB::createKey() {
    Poco::Random random(256);
    random.seed();
    Poco::UInt32 values[4];
    for (auto& value : values) value = random.next();
    return base64(reinterpret_cast<const unsigned char*>(values), sizeof(values));
}

std::string WebSocketNB::computeAccept(const std::string& key) {
    Poco::SHA1Engine sha1;
    sha1.update(key + WEBSOCKET_GUID);
    const Poco::DigestEngine::Digest& digest = sha1.digest();
    return base64(digest.data(), digest.size());
}

} // namespace Poco::Net
