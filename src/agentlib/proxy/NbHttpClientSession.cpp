#include "agentlib/proxy/NbHttpClientSession.h"

#include "agentlib/actor/Dispatcher.h"
#include "agentlib/net/ReadWithoutWaiting.h"
#include "agentlib/net/SessionConnect.h"
#include "agentlib/net/SocketUtils.h"
#include "agentlib/proxy/ResponseHead.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/X509Certificate.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/String.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <Poco/Error.h>
#include <Poco/Exception.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string_view>

#include <type_traits>

namespace {

using Poco::Net::HTTPClientSession;
using Poco::Net::HTTPSClientSession;
using Poco::Net::SocketAddress;
using Poco::Net::StreamSocket;

bool isAbsoluteTarget(const std::string& uri) {
    return Poco::icompare(uri.substr(0, 7), "http://") == 0 || Poco::icompare(uri.substr(0, 8), "https://") == 0;
}

template <class Base>
class NbClientSession final : public Base, public NonBlockingConnect {
public:
    static constexpr bool kSecure = std::is_base_of_v<HTTPSClientSession, Base>;

    NbClientSession(const std::string& host, Poco::UInt16 port, Poco::Net::Context::Ptr tls);

    void startConnect() override {
        m_startingConnect = true;
        try {
            this->reconnect();
        } catch (...) {
            m_startingConnect = false;
            throw;
        }
        m_startingConnect = false;
    }

    int finishConnect(bool seenConnected) override {
        const int error = seenConnected ? 0 : this->socket().impl()->socketError();
        if (error != 0) return error;
        this->socket().setBlocking(true);
        if constexpr (kSecure) {
            // Through a proxy the tunnel is asked for now; its answer comes
            // through the select actor like the handshake in it.
            if (m_tunnelPending) askForTunnel();
            m_handshakePending = true;
        }
        return 0;
    }

    int handshakeStep() override {
        if constexpr (kSecure) {
            if (m_tunnelPending) {
                if (!tunnelAnswered()) return kWaitRead;
                m_tunnelPending = false;
                startTlsInTunnel();
            }
            if (!m_handshakePending) return 0;
            int rc = 0;
            {
                ReadWithoutWaiting withoutWaiting(this->socket());
                Poco::Net::SecureStreamSocket secure(this->socket());
                try {
                    rc = secure.completeHandshake();
                } catch (const Poco::TimeoutException&) {
                    // A TLS layer that takes the socket for blocking says
                    // "more to read" as a wait of the receive time-out, 0.
                    rc = Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ;
                }
            }
            if (rc == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ) return kWaitRead;
            if (rc == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE) return kWaitWrite;
            m_handshakePending = false;
            if (m_context->verificationMode() != Poco::Net::Context::VERIFY_NONE) verifyPeerName();
        }
        return 0;
    }

    int readSome(char* buffer, std::streamsize length) override { return markedRead(buffer, length); }

    int readByte() override {
        char byte = 0;
        return markedRead(&byte, 1) == 1 ? static_cast<unsigned char>(byte) : -1;
    }

    bool headArrived() override {
        if constexpr (kSecure) {
            return false;
        } else {
            if (this->buffered() > 0 || !this->socket().impl()->initialized()) return false;
            char waiting[kHeadPeekBytes];
            const ssize_t n = ::recv(static_cast<int>(this->socket().impl()->sockfd()), waiting, sizeof waiting,
                                     MSG_PEEK | MSG_DONTWAIT);
            if (n <= 0) return false;
            const std::string_view bytes(waiting, static_cast<size_t>(n));
            if (bytes.find("\r\n\r\n") == std::string_view::npos && bytes.find("\n\n") == std::string_view::npos) {
                return false;
            }
            // An interim "1xx" head: the library reads on for the final one.
            const size_t space = bytes.find(' ');
            return space != std::string_view::npos && space + 1 < bytes.size() && bytes[space + 1] != '1';
        }
    }

    void markWaits(bool on) override { m_markWaits = on; }

    void beginStaged() override {
        m_staging = true;
        m_staged.clear();
        m_stagedPos = 0;
        m_stagedEnd = false;
        m_stagedError = 0;
    }

    bool stageAvailable(size_t maxBytes) override {
        m_moreStaged = false;
        if (m_stagedEnd) return false;
        const size_t before = m_staged.size();
        // What the library read ahead of the head first.
        while (this->buffered() > 0 && m_staged.size() - before < maxBytes) {
            char block[4096];
            const int n = this->read(block, static_cast<std::streamsize>(std::min(sizeof block, maxBytes)));
            if (n <= 0) break;
            m_staged.append(block, static_cast<size_t>(n));
        }
        if constexpr (kSecure) {
            stageTls(before, maxBytes);
        } else {
            stagePlain(before, maxBytes);
        }
        // Bytes the TLS layer decrypted already make no socket readable.
        m_moreStaged = !m_stagedEnd && m_staged.size() - before >= maxBytes;
        return m_staged.size() > before || m_stagedEnd;
    }

    void reserveStaged(size_t bytes) override {
        if (m_staging && bytes > m_staged.capacity()) m_staged.reserve(bytes);
    }

    bool takeStagedRest(size_t length, std::string& body) override {
        if (!m_staging || m_staged.size() - m_stagedPos != length) return false;
        // The head goes; the body's bytes move down within pages already
        // in use, and the stage's buffer becomes the body.
        m_staged.erase(0, m_stagedPos);
        body.swap(m_staged);
        m_staged.clear();
        m_stagedPos = 0;
        return true;
    }

    bool stagedEnded() const override { return m_stagedEnd; }
    bool moreToStage() const override { return m_moreStaged; }
    const std::string& staged() const override { return m_staged; }
    void rewindStaged() override { m_stagedPos = 0; }
    size_t stagedOffset() const override { return m_stagedPos; }

    void endStaged() override {
        m_staging = false;
        // A large body's stage is given back, not kept for the next request.
        std::string(m_staged, m_stagedPos).swap(m_staged);
        m_stagedPos = 0;
    }

    bool usableWhileIdle() override {
        if (!this->socket().impl()->initialized()) return false;
        if (this->buffered() > 0 || !m_staged.empty() || m_stagedEnd) return false;
        return SocketUtils::pollOnce(static_cast<int>(this->socket().impl()->sockfd()), POLLIN) == 0;
    }

    bool connectsFirst() override { return !this->connected() || mustReconnect(); }

    std::ostream& sendRequest(Poco::Net::HTTPRequest& request) override {
        m_absoluteTarget = isAbsoluteTarget(request.getURI());
        std::ostream& stream = Base::sendRequest(request);
        // The reconnect the last response asked for has been made.
        m_mustReconnect = false;
        return stream;
    }

    // The final head, read here rather than by the library: a head the
    // device's close cuts off is an error, not a response without its last
    // fields, and every interim 1xx head (100, 103 Early Hints…) is read
    // past, not only 100. The body stays unread: the body reader takes it.
    std::istream& receiveResponse(Poco::Net::HTTPResponse& response) override {
        this->flushRequest();
        try {
            readFinalResponseHead([this] { return readByte(); }, response);
        } catch (const NeedMoreBytes&) {
            throw;
        } catch (...) {
            this->close();
            throw;
        }
        m_mustReconnect = this->getKeepAlive() && !response.getKeepAlive();
        m_noBody.clear();
        return m_noBody;
    }

protected:
    void connect(const SocketAddress& address) override {
        if (!m_startingConnect) {
            Base::connect(address);
            return;
        }
        if constexpr (kSecure) {
            if (throughProxy()) {
                // The TLS session runs end to end through the proxy's tunnel,
                // which is opened once this plain connection stands.
                StreamSocket plain(address.family());
                plain.connectNB(address);
                this->attachSocket(plain);
                m_tunnelPending = true;
            } else {
                Poco::Net::SecureStreamSocket(this->socket()).setPeerHostName(this->getHost());
                this->socket().connectNB(address);
            }
        } else {
            this->socket().connectNB(address);
        }
        applyTimeouts();
    }

    bool mustReconnect() const override { return m_mustReconnect || Base::mustReconnect(); }

    std::string proxyRequestPrefix() const override {
        // A target the cloud already wrote in absolute form goes to the
        // proxy as it is.
        return m_absoluteTarget ? std::string() : Base::proxyRequestPrefix();
    }

private:
    // Nginx and device heads are a few hundred bytes; a longer one is read
    // as a wait.
    static constexpr size_t kHeadPeekBytes = 4096;

    int markedRead(char* buffer, std::streamsize length) {
        if (m_staging) return stagedRead(buffer, length);
        if (m_markWaits && this->buffered() == 0 && !readableNow()) {
            BlockingSection blocking;
            return this->read(buffer, length);
        }
        return this->read(buffer, length);
    }

    int stagedRead(char* buffer, std::streamsize length) {
        const size_t left = m_staged.size() - m_stagedPos;
        if (left == 0) {
            if (!m_stagedEnd) throw NeedMoreBytes();
            if (m_stagedError != 0) failStaged();
            return 0;
        }
        const size_t n = std::min(left, static_cast<size_t>(std::max<std::streamsize>(length, 0)));
        std::memcpy(buffer, m_staged.data() + m_stagedPos, n);
        m_stagedPos += n;
        return static_cast<int>(n);
    }

    // The socket's error, met after the staged bytes, as the library would
    // have raised it there.
    [[noreturn]] void failStaged() const {
        if (m_stagedError == ECONNRESET) throw Poco::Net::ConnectionResetException();
        if (m_stagedError == ETIMEDOUT) throw Poco::TimeoutException();
        throw Poco::Net::NetException(Poco::Error::getMessage(m_stagedError), m_stagedError);
    }

    void stagePlain(size_t before, size_t maxBytes) {
        const int fd = static_cast<int>(this->socket().impl()->sockfd());
        char block[65536];
        while (m_staged.size() - before < maxBytes) {
            const ssize_t n = ::recv(fd, block, std::min(sizeof block, maxBytes - (m_staged.size() - before)),
                                     MSG_DONTWAIT);
            if (n > 0) {
                m_staged.append(block, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) {
                m_stagedEnd = true;
            } else if (errno == EINTR) {
                continue;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                m_stagedEnd = true;
                m_stagedError = errno;
            }
            return;
        }
    }

    void stageTls(size_t before, size_t maxBytes) {
        // Readable says nothing of whole records: a record whose rest is
        // still on its way stays in the TLS layer, and the select actor says
        // when more of it has come.
        ReadWithoutWaiting reads(this->socket());
        char block[16384];
        while (m_staged.size() - before < maxBytes) {
            int n = 0;
            try {
                n = reads.read(block, static_cast<int>(std::min(sizeof block, maxBytes - (m_staged.size() - before))));
            } catch (const Poco::Net::ConnectionResetException&) {
                m_stagedEnd = true;
                m_stagedError = ECONNRESET;
                return;
            }
            if (n == ReadWithoutWaiting::kNothingNow) return;
            if (n == 0) {
                m_stagedEnd = true;
                return;
            }
            m_staged.append(block, static_cast<size_t>(n));
        }
    }

    bool readableNow() {
        return SocketUtils::pollOnce(static_cast<int>(this->socket().impl()->sockfd()), POLLIN) != 0;
    }

    bool throughProxy() const { return !this->getProxyHost().empty() && !this->bypassProxy(); }

    void applyTimeouts() {
        this->socket().setReceiveTimeout(this->getTimeout());
        this->socket().setSendTimeout(this->getTimeout());
        this->socket().setNoDelay(true);
    }

    // A verified chain proves nothing unless it was issued for the host the
    // request names; checked before any request byte leaves.
    void verifyPeerName() {
        Poco::Net::SecureStreamSocket secure(this->socket());
        secure.completeHandshake();
        X509* certificate = const_cast<X509*>(secure.peerCertificate().certificate());
        const std::string& host = this->getHost();
        Poco::Net::IPAddress address;
        const int matched = Poco::Net::IPAddress::tryParse(host, address)
                                ? X509_check_ip_asc(certificate, host.c_str(), 0)
                                : X509_check_host(certificate, host.data(), host.size(), 0, nullptr);
        if (matched != 1) {
            throw Poco::Net::CertificateValidationException("certificate not issued for " + host);
        }
    }

    // A request of a few hundred bytes on a new connection: it leaves at
    // once, whatever the proxy does.
    void askForTunnel() {
        std::ostringstream request;
        proxyTunnelRequest(*this).write(request);
        const std::string bytes = request.str();
        this->socket().sendBytes(bytes.data(), static_cast<int>(bytes.size()));
    }

    // Takes what the proxy has sent of its answer without waiting, and never
    // more than the answer's head: the bytes after it are the device's.
    // True once the head is whole and grants the tunnel; throws when the
    // proxy refuses it, ends the connection, or sends a head beyond reason.
    bool tunnelAnswered() {
        const int fd = static_cast<int>(this->socket().impl()->sockfd());
        while (true) {
            char block[4096];
            ssize_t n = ::recv(fd, block, sizeof block, MSG_PEEK | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            if (n < 0) throw Poco::Net::NetException(Poco::Error::getMessage(errno), errno);
            if (n == 0) throw Poco::Net::MessageException("proxy closed the connection before granting the tunnel");
            const size_t before = m_tunnelAnswer.size();
            m_tunnelAnswer.append(block, static_cast<size_t>(n));
            const size_t end = responseHeadEnd(m_tunnelAnswer, before >= 3 ? before - 3 : 0);
            if (end != std::string::npos) m_tunnelAnswer.resize(end);
            const size_t take = m_tunnelAnswer.size() - before;
            do {
                n = ::recv(fd, block, take, MSG_DONTWAIT);
            } while (n < 0 && errno == EINTR);
            if (n != static_cast<ssize_t>(take)) throw Poco::Net::NetException("proxy connection failed");
            if (end != std::string::npos) break;
            if (m_tunnelAnswer.size() > kMaxResponseHeadBytes) throw Poco::Net::MessageException("proxy answer too large");
        }
        const Poco::Net::HTTPResponse answer = parseTunnelAnswer(m_tunnelAnswer);
        m_tunnelAnswer.clear();
        checkProxyTunnelAnswer(answer);
        return true;
    }

    // The TLS session runs end to end through the tunnel. Made on a socket
    // the library takes for non-blocking, it leaves its handshake to
    // handshakeStep, as on a direct connection.
    void startTlsInTunnel() {
        StreamSocket plain = this->socket();
        plain.setBlocking(false);
        Poco::Net::SecureStreamSocket secure = Poco::Net::SecureStreamSocket::attach(plain, this->getHost(), m_context);
        secure.setBlocking(true);
        this->attachSocket(secure);
        applyTimeouts();
    }

    Poco::Net::Context::Ptr m_context;
    bool m_startingConnect = false;
    bool m_tunnelPending = false;
    // The proxy's answer to the tunnel request, as far as it came.
    std::string m_tunnelAnswer;
    // Connected, the TLS handshake not yet done.
    bool m_handshakePending = false;
    bool m_absoluteTarget = false;
    bool m_markWaits = false;
    bool m_staging = false;
    std::string m_staged;
    size_t m_stagedPos = 0;
    bool m_stagedEnd = false;
    int m_stagedError = 0;
    // The last round stopped at its bound, not because the connection ran dry.
    bool m_moreStaged = false;
    // The last response ruled out another request on this connection.
    bool m_mustReconnect = false;
    // What receiveResponse returns: the body is read through readSome.
    std::istringstream m_noBody;
};

template <>
NbClientSession<HTTPClientSession>::NbClientSession(const std::string& host, Poco::UInt16 port,
                                                    Poco::Net::Context::Ptr tls)
    : HTTPClientSession(host, port), m_context(std::move(tls)) {}

template <>
NbClientSession<HTTPSClientSession>::NbClientSession(const std::string& host, Poco::UInt16 port,
                                                     Poco::Net::Context::Ptr tls)
    : HTTPSClientSession(host, port, tls), m_context(std::move(tls)) {}

}  // namespace

std::shared_ptr<Poco::Net::HTTPClientSession> makeNbClientSession(const std::string& host, Poco::UInt16 port,
                                                                  Poco::Net::Context::Ptr tls) {
    if (tls) return std::make_shared<NbClientSession<HTTPSClientSession>>(host, port, std::move(tls));
    return std::make_shared<NbClientSession<HTTPClientSession>>(host, port, nullptr);
}

NonBlockingConnect& nonBlocking(Poco::Net::HTTPClientSession& session) {
    return dynamic_cast<NonBlockingConnect&>(session);
}
