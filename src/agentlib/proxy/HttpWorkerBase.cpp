#include "agentlib/proxy/HttpWorkerBase.h"

#include <Poco/Error.h>
#include <Poco/Net/IPAddress.h>
#include <poll.h>

#include <algorithm>
#include <utility>

#include "agentlib/actor/Dispatcher.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/net/ProxyConfig.h"
#include "agentlib/net/SelecterBase.h"
#include "agentlib/net/SocketUtils.h"
#include "agentlib/proxy/HttpBodyReader.h"
#include "agentlib/proxy/NbHttpClientSession.h"

namespace {

// Enough for release downloads; a device cannot make the agent hold more.
constexpr int32_t kDefaultMaxResponseBytes = 256 * 1024 * 1024;
// What the bodies of all sessions being read may hold together: two of the
// largest at once.
constexpr int32_t kDefaultMaxResponseBytesTotal = 512 * 1024 * 1024;

}  // namespace

void HttpWorkerBase::throwBadResponse(const std::string& field, const std::string& value) {
    throw BadResponse(field, value);
}

void HttpWorkerBase::createClient(Poco::Net::Context::Ptr tls, bool useProxy) {
    m_client = makeNbClientSession(m_host, m_port, std::move(tls));
    if (useProxy) applyProxyConfig(*m_client);
    m_client->setKeepAlive(true);
}

void HttpWorkerBase::startConnect(int ops) {
    beginConnect();
    SelecterBase::select(m_client, ops, connectWaitLeftMs());
}

int64_t HttpWorkerBase::connectWaitLeftMs() const {
    const int64_t spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_connectStarted).count();
    const int64_t left = std::max<int64_t>(m_connectWaitMs - spent, 0);
    return m_connectInDeadline ? std::min(left, requestWaitMs()) : left;
}

void HttpWorkerBase::armDeadline() {
    m_deadline.arm(static_cast<int>(pocoSockfd(*m_client)), m_client->getTimeout().totalMilliseconds());
}

bool HttpWorkerBase::endDeadline() {
    const bool passed = m_deadline.passed();
    m_deadline.disarm();
    return passed;
}

int64_t HttpWorkerBase::requestWaitMs() const {
    return m_deadline.remainingMs(m_client ? m_client->getTimeout().totalMilliseconds() : m_connectWaitMs);
}

bool HttpWorkerBase::startConnectOrReady(int ops) {
    beginConnect();
    // A refused connect shows here as well (POLLERR), and is told apart at
    // completeConnect as after a select reply; writable without an error is
    // connected, which spares completeConnect reading the pending error.
    const short events = SocketUtils::pollOnce(static_cast<int>(pocoSockfd(*m_client)), POLLOUT);
    m_seenConnected = events == POLLOUT;
    if (events != 0) return true;
    SelecterBase::select(m_client, ops, connectWaitLeftMs());
    return false;
}

void HttpWorkerBase::beginConnect() {
    m_connectStarted = std::chrono::steady_clock::now();
    Poco::Net::IPAddress numeric;
    const bool resolves = !Poco::Net::IPAddress::tryParse(m_host, numeric) ||
                          (!m_client->getProxyHost().empty() &&
                           !Poco::Net::IPAddress::tryParse(m_client->getProxyHost(), numeric));
    if (resolves) {
        BlockingSection blocking;
        nonBlocking(*m_client).startConnect();
    } else {
        nonBlocking(*m_client).startConnect();
    }
    if (m_connectInDeadline) armDeadline();
}

HttpWorkerBase::ConnectOutcome HttpWorkerBase::completeConnect() {
    const bool seenConnected = std::exchange(m_seenConnected, false);
    NonBlockingConnect& connection = nonBlocking(*m_client);
    try {
        if (!m_handshaking) {
            const int error = connection.finishConnect(seenConnected);
            if (error != 0) {
                // Linux reports a refused connect as ready; the pending error tells.
                ConnectOutcome refused{false, true, Poco::Error::getMessage(error)};
                logConnectFailed(refused.text);
                return refused;
            }
            m_handshaking = true;
        }
        // A proxy's answer to the tunnel request, and the handshake, wait for
        // the proxy and the device through the select actor, within what is
        // left of the connect wait.
        const int ops = connection.handshakeStep();
        if (ops != 0) {
            SelecterBase::select(m_client, ops, connectWaitLeftMs());
            return {false, false, std::string(), true};
        }
        m_handshaking = false;
        return {true, false, std::string()};
    } catch (const Poco::Exception& failure) {
        m_handshaking = false;
        logConnectFailed(failure.displayText());
        return {false, false, failure.displayText()};
    }
}

int64_t HttpWorkerBase::maxResponseBytes() {
    return getConfigIntOr("HttpService.max-response-bytes", kDefaultMaxResponseBytes);
}

std::string HttpWorkerBase::readBody(const Poco::Net::HTTPResponse& head, bool headRequest) {
    const int32_t limit = getConfigIntOr("HttpService.max-response-bytes", kDefaultMaxResponseBytes);
    const int64_t total = getConfigIntOr("HttpService.max-response-bytes-total", kDefaultMaxResponseBytesTotal);
    return readResponseBody(nonBlocking(*m_client), head, headRequest, limit, total, &m_bodyShare);
}

void HttpWorkerBase::logConnectTimedOut() const {
    if (logLevel() >= 7) log(7, "http connection to " + target() + " timed out");
}

void HttpWorkerBase::logConnectFailed(const std::string& text) const {
    if (logLevel() >= 7) log(7, "http connection to " + target() + " failed: " + text);
}

void HttpWorkerBase::logRequestTimedOut() const {
    if (logLevel() >= 7) log(7, "http request to " + target() + " timed out");
}

void HttpWorkerBase::logRequestFailed(const std::string& text) const {
    if (logLevel() >= 7) log(7, "http request to " + target() + " failed: " + text);
}

void HttpWorkerBase::logBadResponse(const BadResponse& bad) const {
    if (logLevel() >= 4) {
        log(4, "http response from " + target() + " included invalid " + bad.field + ": " + bad.value);
    }
}

void HttpWorkerBase::logUnverifiedTls() const {
    if (logLevel() >= 7) log(7, "https to " + target() + " without certificate validation");
}

ResponseVersion responseVersionOf(const std::string& text) {
    if (text == "HTTP/1.1" || text == "HTTP1.1") return ResponseVersion::Http11;
    if (text == "HTTP/1.0" || text == "HTTP1.0") return ResponseVersion::Http10;
    return ResponseVersion::Other;
}
