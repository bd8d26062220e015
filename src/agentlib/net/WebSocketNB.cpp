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

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "agentlib/actor/Dispatcher.h"
#include "agentlib/core/ActorAbortException.h"
#include "agentlib/net/ExchangeGuard.h"
#include "agentlib/net/ProxyConfig.h"
#include "agentlib/net/ReadWithoutWaiting.h"
#include "agentlib/net/SelecterBase.h"
#include "agentlib/net/SessionConnect.h"
#include "agentlib/net/SocketUtils.h"

namespace {

constexpr int kRead = 1;
// Far above any real upgrade answer; a server that never ends its header
// cannot grow the buffer without bound.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr int kAllOps = 7; // READ, WRITE and EXCEPTION
// One read's share of the input buffer: four TLS records.
constexpr std::size_t kReadChunk = 64 * 1024;

std::string base64(const unsigned char* data, std::size_t size) {
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    encoder.close();
    return out.str();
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

WebSocketNB::~WebSocketNB() {
    try {
        releaseSession();
    } catch (...) {
        // A destructor must not throw; the socket then closes with the session.
    }
}

void WebSocketNB::releaseSession() {
    if (m_session && m_session->connected()) m_session->detachSocket();
    m_session.reset();
    m_request.reset();
    m_connecting.reset();
}

bool WebSocketNB::connectNB(HTTPResponse& response) {
    switch (m_state) {
    case NotStarted:
        m_state = Connecting;
        startDeadline();
        startConnect();
        return false;
    case Connecting:
        m_state = RequestSent;
        sendUpgradeRequest();
        return false;
    case RequestSent:
        if (!readResponseHead()) return false;
        return readUpgradeResponse(response);
    default:
        throw ActorAbortException("WebSocketNB::connectNB bad state");
    }
}

bool WebSocketNB::throughProxy() const {
    return !m_session->getProxyHost().empty() && !m_session->bypassProxy();
}

void WebSocketNB::startDeadline() {
    m_hasDeadline = m_connectTimeoutMs > 0;
    if (m_hasDeadline) m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_connectTimeoutMs);
}

long long WebSocketNB::remainingMs() const {
    if (!m_hasDeadline) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw Poco::TimeoutException("WebSocket handshake");
    return left.count();
}

void WebSocketNB::withdrawReadiness() {
    if (m_connecting) SelecterBase::select(m_connecting, SelecterMessage::CANCEL, -1);
}

void WebSocketNB::startConnect() {
    m_session->setKeepAlive(true);
    SocketAddress address;
    {
        // Name resolution may wait on a slow resolver.
        BlockingSection blocking;
        address = throughProxy() ? SocketAddress(m_session->getProxyHost(), m_session->getProxyPort())
                                 : SocketAddress(m_session->getHost(), m_session->getPort());
    }
    m_connecting = std::make_shared<StreamSocket>(address.family());
    m_connecting->connectNB(address);
    requestReadiness(kAllOps);
}

void WebSocketNB::requestReadiness(int ops) {
    SelecterBase::select(m_connecting, ops, remainingMs());
}

void WebSocketNB::sendUpgradeRequest() {
    const int error = m_connecting->impl()->socketError();
    if (error != 0) throw WebSocketException(Poco::Error::getMessage(error), 0);

    // The blocking steps (proxy tunnel, TLS handshake, the request) restart
    // their wait on every read; the handshake's one deadline bounds them as a
    // whole by shutting the socket down when it passes, or at once when the
    // process is stopping. It guards only while this blocks: the waits
    // that follow are on the select engine, bounded there.
    ExchangeGuard guard(m_hasDeadline ? m_deadline : ExchangeGuard::Clock::time_point::max());
    guard.guard(m_connecting->impl()->sockfd());
    try {
        Poco::Timespan timeout = m_session->getTimeout();
        const long long left = remainingMs();
        if (left >= 0 && Poco::Timespan(left * 1000) < timeout) timeout = Poco::Timespan(left * 1000);
        m_connecting->setReceiveTimeout(timeout);
        m_connecting->setSendTimeout(timeout);
        m_connecting->setBlocking(true);
        BlockingSection blocking;
        Context::Ptr tls = tlsContextOf(*m_session);
        if (throughProxy() && tls) openProxyTunnel(*m_connecting, *m_session);
        if (tls) {
            // The peer name is set before the TLS handshake so that the server's
            // certificate is checked against the tenant's host name.
            attachSessionSocket(*m_session, SecureStreamSocket::attach(*m_connecting, m_session->getHost(), tls));
        } else {
            attachSessionSocket(*m_session, *m_connecting);
        }
        m_request->set("Connection", "Upgrade");
        m_request->set("Upgrade", "websocket");
        m_request->set("Sec-WebSocket-Version", WEBSOCKET_VERSION);
        m_request->set("Sec-WebSocket-Key", m_key);
        m_request->setChunkedTransferEncoding(false);
        // On the guarded connection itself, never through the session: a
        // session asked to write answers a failed write with a new connection
        // and TLS handshake of its own, which nothing bounds. The write may
        // well fail at the deadline: Poco 1.11 returns from a TLS handshake
        // whose read ran out as if it had ended, and the write then carries
        // on with the rest of it, until the guard shuts the socket down.
        writeRequestHead(*m_session, *m_request);
        guard.throwIfFired("WebSocket handshake");
    } catch (const Poco::Exception&) {
        guard.throwIfFired("WebSocket handshake");
        throw;
    }
    // The readiness request holds the socket the session uses (for TLS a
    // layer of its own over the same descriptor, which closes it when it
    // goes), so the descriptor stays open while the select actor has it.
    m_connecting = std::make_shared<StreamSocket>(m_session->socket());
    requestReadiness(kRead);
}

bool WebSocketNB::readResponseHead() {
    remainingMs();  // a server that trickles its answer meets the deadline here
    StreamSocket socket = m_session->socket();
    socket.setBlocking(false);
    BlockingSection blocking;
    char byte = 0;
    while (m_head.size() < kMaxHeadBytes) {
        int n;
        try {
            n = socket.receiveBytes(&byte, 1);
        } catch (const Poco::TimeoutException&) {
            n = -1;  // TLS reports "would block" as a wait that ran out
        } catch (const Poco::Net::NetException& error) {
            if (error.code() != EAGAIN && error.code() != EWOULDBLOCK) throw;
            n = -1;
        }
        // As Poco's own reader reports a server that closed before answering.
        if (n == 0) throw NoMessageException();
        if (n < 0) {
            requestReadiness(kRead);
            return false;
        }
        m_head.push_back(byte);
        if (m_head.size() >= 4 && m_head.compare(m_head.size() - 4, 4, "\r\n\r\n") == 0) {
            socket.setBlocking(true);
            return true;
        }
    }
    throw WebSocketException("Handshake response header too large", WebSocket::WS_ERR_NO_HANDSHAKE);
}

bool WebSocketNB::readUpgradeResponse(HTTPResponse& response) {
    BlockingSection blocking;
    m_state = ResponseRead;
    std::istringstream head(m_head);
    response.read(head);
    m_head.clear();
    switch (response.getStatus()) {
    case HTTPResponse::HTTP_SWITCHING_PROTOCOLS: {
        m_raw = m_session->socket();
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
        // Reads never wait from here on (see fill).
        m_raw.setReceiveTimeout(Poco::Timespan(0));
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

bool WebSocketNB::takesWriteNow(int bytes) const {
    // A socket that polls writable has room for at least one more buffer of
    // its send queue (a third of it, a few KiB even before the queue grows),
    // and a write into that room returns without waiting, plain or TLS. A
    // larger write may need more than that room.
    constexpr int kRoomSureBytes = 2048;
    if (bytes > kRoomSureBytes || !m_raw.impl() || !m_raw.impl()->initialized()) return false;
    const short ready = SocketUtils::pollOnce(m_raw.impl()->sockfd(), POLLOUT);
    return (ready & (POLLERR | POLLHUP | POLLNVAL)) == 0 && (ready & POLLOUT) != 0;
}

void WebSocketNB::fill(std::size_t limit) {
    // What was cut out already goes, so that the buffer holds at most about
    // one message and the bytes behind it.
    if (m_inboxBegin > 0) {
        std::copy(m_inbox.begin() + static_cast<std::ptrdiff_t>(m_inboxBegin),
                  m_inbox.begin() + static_cast<std::ptrdiff_t>(m_inboxEnd), m_inbox.begin());
        m_inboxEnd -= m_inboxBegin;
        m_inboxBegin = 0;
    }
    m_drained = false;
    // The writer's frames go out whole on a blocking socket, within the send
    // time-out: the descriptor is non-blocking only while the reader empties it.
    ReadWithoutWaiting reads(m_raw);
    while (m_inboxEnd < limit) {
        const std::size_t room = std::min(kReadChunk, limit - m_inboxEnd);
        if (m_inbox.size() < m_inboxEnd + room) m_inbox.resize(m_inboxEnd + room);
        int n;
        try {
            n = reads.read(m_inbox.data() + m_inboxEnd, static_cast<int>(room));
        } catch (const Poco::Exception& error) {
            m_readError.reset(error.clone());
            m_ended = true;
            return;
        }
        if (n == 0) m_ended = true;
        if (n <= 0) {
            m_drained = true;
            return;
        }
        m_inboxEnd += static_cast<std::size_t>(n);
    }
}

bool WebSocketNB::frameWaiting(int length) const {
    return m_ended || !m_drained ||
           m_frames.frameReady(inboxData(), inboxSize(), static_cast<std::size_t>(std::max(length, 0)));
}

int WebSocketNB::receiveFrame(void* buffer, int length, int& flags) {
    // Frames are cut from the connection's bytes here: Poco's reader would
    // hand out fragments, unmask and pass reserved bits without a word, and
    // would wait for the rest of a frame.
    const std::size_t capacity = static_cast<std::size_t>(std::max(length, 0));
    auto cut = [&] {
        WebSocketFrameReader::Result result =
            m_frames.nextFrame(inboxData(), inboxSize(), static_cast<char*>(buffer), capacity);
        m_inboxBegin += result.consumed;
        if (m_inboxBegin == m_inboxEnd) m_inboxBegin = m_inboxEnd = 0;
        return result;
    };
    WebSocketFrameReader::Result result = cut();
    if (result.kind == WebSocketFrameReader::Kind::NoFrameYet && !m_ended) {
        fill(std::max(capacity + WebSocketFrameReader::kMaxHeaderBytes, kReadChunk));
        result = cut();
    }
    switch (result.kind) {
    case WebSocketFrameReader::Kind::Message:
    case WebSocketFrameReader::Kind::Control:
        flags = result.flags;
        return static_cast<int>(result.length);
    case WebSocketFrameReader::Kind::NoFrameYet:
        if (!m_ended) return kNoFrameYet;
        // A frame cut short by the end is never handed out.
        if (m_readError) m_readError->rethrow();
        flags = 0;
        return 0;
    case WebSocketFrameReader::Kind::End:
        flags = 0;
        return 0;
    case WebSocketFrameReader::Kind::Refused:
        break;
    }
    try {
        shutdown(result.closeCode, "");
    } catch (const Poco::Exception&) {
        // The refusal stands whether or not the close frame got out.
    }
    throw WebSocketException("Refused frame from the server: " + result.reason,
                             result.closeCode == WebSocketFrameReader::kMessageTooBig
                                 ? WebSocket::WS_ERR_PAYLOAD_TOO_BIG
                                 : WebSocket::WS_ERR_INCOMPLETE_FRAME);
}

void WebSocketNB::shutdown() { shutdown(1000, ""); }

void WebSocketNB::shutdown(Poco::UInt16 statusCode, const std::string& statusMessage) {
    Poco::Buffer<char> payload(statusMessage.size() + 2);
    Poco::MemoryOutputStream out(payload.begin(), payload.size());
    Poco::BinaryWriter writer(out, Poco::BinaryWriter::NETWORK_BYTE_ORDER);
    writer << statusCode;
    writer.writeRaw(statusMessage);
    // Behind the frames still queued, without waiting: a peer that takes
    // nothing more gets no close frame, and the close does not hang on it.
    queueFrame(payload.begin(), payload.size(), int(FRAME_FLAG_FIN) | int(FRAME_OP_CLOSE));
    writeQueued();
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
