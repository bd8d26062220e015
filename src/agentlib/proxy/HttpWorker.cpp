#include "agentlib/proxy/HttpWorker.h"

#include <Poco/Error.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/Dispatcher.h"
#include "agentlib/actor/SystemMessage.h"
#include "agentlib/core/Log.h"
#include "agentlib/net/NetworkSecurity.h"
#include "agentlib/net/PocoHelpers.h"
#include "agentlib/net/SocketReadableWait.h"
#include "agentlib/net/SocketUtils.h"
#include "agentlib/proxy/ContentTypeParser.h"
#include "agentlib/proxy/NbHttpClientSession.h"
#include "agentlib/proxy/ReportText.h"

namespace {

const char* methodText(HttpRequest::Method method) {
    switch (method) {
        case HttpRequest::METHOD_CONNECT: return Poco::Net::HTTPRequest::HTTP_CONNECT.c_str();
        case HttpRequest::METHOD_DELETE: return Poco::Net::HTTPRequest::HTTP_DELETE.c_str();
        case HttpRequest::METHOD_GET: return Poco::Net::HTTPRequest::HTTP_GET.c_str();
        case HttpRequest::METHOD_HEAD: return Poco::Net::HTTPRequest::HTTP_HEAD.c_str();
        case HttpRequest::METHOD_OPTIONS: return Poco::Net::HTTPRequest::HTTP_OPTIONS.c_str();
        case HttpRequest::METHOD_POST: return Poco::Net::HTTPRequest::HTTP_POST.c_str();
        case HttpRequest::METHOD_PUT: return Poco::Net::HTTPRequest::HTTP_PUT.c_str();
        case HttpRequest::METHOD_TRACE: return Poco::Net::HTTPRequest::HTTP_TRACE.c_str();
        default: return nullptr;  // PATCH has no road here
    }
}

const char* versionText(HttpProtocol protocol) {
    switch (protocol) {
        case HTTP_1_0: return "HTTP/1.0";
        case HTTP_1_1: return "HTTP/1.1";
        default: return nullptr;
    }
}

std::string contentTypeText(const HttpContentType& type) {
    std::string text = type.main_type();
    if (!type.sub_type().empty()) text += "/" + type.sub_type();
    for (const StringStringPair& parameter : type.parameters()) text += "; " + parameter.key() + "=" + parameter.value();
    return text;
}

int64_t nsecToMs(int64_t nsec) { return nsec / 1000000; }

// Far below the smallest send buffer of a new TCP connection.
constexpr size_t kSendAtOnceBytes = 4096;

// A send that leaves at once is still part of the exchange, which the pool
// counts as a wait: marking it is what lets the pool grow while sessions
// queue up behind a thread. But the pool counts every marked thread as not
// using a processor, so many short marked sends at once would grow it past
// the processors; one such send at a time in the process is marked.
std::atomic<bool> g_quickSendMarked{false};

class GrowthMark {
public:
    explicit GrowthMark(bool wanted)
        : m_held(wanted && !g_quickSendMarked.load(std::memory_order_relaxed) && !g_quickSendMarked.exchange(true)) {}
    ~GrowthMark() {
        if (m_held) g_quickSendMarked.store(false);
    }
    GrowthMark(const GrowthMark&) = delete;
    GrowthMark& operator=(const GrowthMark&) = delete;
    bool held() const { return m_held; }

private:
    bool m_held;
};

// What a near device (loopback, the next switch) takes to answer a small
// request, and as long as an idle dispatcher thread looks for work before it
// parks: a worker waits this long for its response on its own thread before
// it asks the select actor, whose round (a request to its thread on another
// pool, a wake-up of its wait, a reply to a parked thread of this pool) costs
// more than the wait when the answer is that quick.
constexpr std::chrono::microseconds kBriefResponseWait{50};
constexpr int kBriefWaitsSkippedAfterMiss = 16;
// Brief waits that the next request sessions skip after one missed; it may
// dip below zero when two take the last one, which only means no skip.
std::atomic<int> g_requestSessionWaitsSkipped{0};

}  // namespace

Props HttpWorker::props() {
    return Props([]() -> Actor* { return new HttpWorker(); });
}

bool HttpWorker::isRequestSession() const {
    return m_request && m_request->v1().http_proxy_control().has_create_request_session();
}

void HttpWorker::report(std::shared_ptr<Message> message) {
    if (m_replyTo) {
        tell(m_replyTo, std::move(message), parent());
    } else {
        tell(parent(), std::move(message), self());
    }
}

void HttpWorker::stop() {
    m_stopping = true;
    tell(self(), POISON_PILL, self());
}

void HttpWorker::sendException(const std::string& text) {
    auto message = newMessage(m_sessionId);
    HttpException* failure = message->protocol.mutable_v1()->mutable_http_exception();
    failure->set_type(HttpException::HTTP_CONNECTION);
    failure->set_message(text);
    report(std::move(message));
    stop();
}

void HttpWorker::connectionFailed() {
    auto message = newMessage(m_sessionId);
    message->protocol.mutable_v1()->mutable_tcp_event()->mutable_command_failed();
    report(std::move(message));
    stop();
}

void HttpWorker::reportClosed(int id, TcpConnectionClosed::Reason reason) {
    auto message = newMessage(id);
    message->protocol.mutable_v1()->mutable_tcp_event()->mutable_connection_closed()->set_reason(reason);
    report(std::move(message));
    stop();
}

bool HttpWorker::checkConnection() {
    if (nonBlocking(*m_client).usableWhileIdle()) return true;
    reportClosed(m_sessionId, TcpConnectionClosed::PEER_CLOSED);
    return false;
}

// ------------------------------------------------------------------ set-up

void HttpWorker::receive(int, const HttpProxyControl& control) {
    if (m_stopping) return;
    switch (control.msg_case()) {
        case HttpProxyControl::kCreateRequestSession:
        case HttpProxyControl::kCreateConnectionSession:
            break;
        default:
            unhandled();
            return;
    }
    m_replyTo = sender();
    if (m_client || m_request) {
        // The session is made once; a repeated request ends it, with a
        // report instead of silence.
        if (logLevel() >= 4) log(4, "second creating request for http session " + std::to_string(m_sessionId));
        sendException("session already created");
        return;
    }
    m_request = currentMessage();
    if (control.has_create_request_session()) {
        setUpRequestSession(control.create_request_session());
    } else {
        setUpConnectionSession(control.create_connection_session());
    }
}

void HttpWorker::applySettings(const HttpClientConnectionSettings& settings) {
    if (settings.connecting_timeout().nsec() > 0) m_connectWaitMs = nsecToMs(settings.connecting_timeout().nsec());
    if (settings.request_timeout().nsec() > 0) {
        m_client->setTimeout(Poco::Timespan(settings.request_timeout().nsec() / 1000));
    }
}

void HttpWorker::setUpRequestSession(const HttpCreateRequestSession& create) {
    m_sessionId = create.create_for();
    m_fetchHeadOnly = create.fetch_head_only();
    const std::string refused = unsupportedIn(create.request());
    if (!refused.empty()) {
        // Refused before any connection: nothing reaches the device.
        sendException(refused);
        return;
    }
    bool ready = false;
    try {
        bool tls = false;
        if (create.has_setup()) {
            m_host = create.setup().host();
            m_port = static_cast<Poco::UInt16>(create.setup().port());
            tls = create.setup().ssl_encryption();
        } else {
            const Poco::URI uri(create.request().uri());
            m_host = uri.getHost();
            m_port = uri.getPort();
            tls = uri.getScheme() == "https";
        }
        Poco::Net::Context::Ptr context;
        if (tls) {
            context = create.secure_ssl() ? clientContextVerifying() : clientContextNoVerify();
            if (!create.secure_ssl()) logUnverifiedTls();
        }
        createClient(context, create.use_proxy());
        if (create.has_setup() && create.setup().has_settings()) {
            applySettings(create.setup().settings().connection_settings());
        }
        // The session's one exchange, connect included, within the request time-out.
        m_connectInDeadline = true;
        ready = startConnectOrReady(kReadWrite);
    } catch (const Poco::Net::ConnectionRefusedException&) {
        // Refused before the select actor was even asked: as a refusal it
        // reports later.
        connectionFailed();
    } catch (const Poco::Exception& error) {
        sendException(error.displayText());
    }
    if (ready) connectAnswered(kReadWrite);
}

void HttpWorker::setUpConnectionSession(const HttpCreateConnectionSession& create) {
    m_sessionId = create.create_for();
    const HttpConnect& connect = create.request();
    bool ready = false;
    try {
        const InetAddr& remote = connect.remote_address();
        m_port = static_cast<Poco::UInt16>(remote.has_port() ? remote.port() : (connect.ssl_encryption() ? 443 : 80));
        m_host = remote.has_addr() ? toIPAddress(remote).toString() : remote.hostname();
        createClient(connect.ssl_encryption() ? clientContextVerifying() : nullptr, create.use_proxy());
        if (connect.has_settings()) applySettings(connect.settings());
        ready = startConnectOrReady(kReadWriteException);
    } catch (const Poco::Exception& error) {
        logConnectFailed(error.displayText());
        connectionFailed();
    }
    if (ready) connectAnswered(kReadWriteException);
}

// ------------------------------------------------------------------ connect

void HttpWorker::receive(const SelecterMessage& reply) {
    if (!m_client || m_stopping) return;
    if (awaitingResponse()) {
        responseReady(reply.ops() != 0);
        return;
    }
    if (m_connected) return;
    connectAnswered(reply.ops());
}

void HttpWorker::connectAnswered(int ops) {
    if (deadlinePassed() || (ops == 0 && m_connectInDeadline && requestWaitMs() == 0)) {
        // The request time-out ran out while connecting.
        endDeadline();
        logRequestTimedOut();
        sendException("Aborted");
        return;
    }
    if (ops == 0) {
        logConnectTimedOut();
        connectionFailed();
        return;
    }
    const ConnectOutcome outcome = completeConnect();
    if (outcome.waiting) return;
    if (!outcome.connected) {
        // A refused connect is a failed command for either kind of session;
        // a refused TLS handshake or tunnel is the request's failure.
        if (!outcome.refused && isRequestSession()) {
            sendException(outcome.text);
        } else {
            connectionFailed();
        }
        return;
    }
    m_connected = true;
    connectionReady();
}

void HttpWorker::connectionReady() {
    const bool valid = m_client->socket().impl()->initialized();
    if (isRequestSession()) {
        if (valid) {
            executeRequest(m_request->v1().http_proxy_control().create_request_session().request());
        } else {
            sendException("connection failed");
        }
        return;
    }
    if (!valid) {
        connectionFailed();
        return;
    }
    auto event = newMessage(m_sessionId);
    try {
        TcpConnected* connected = event->protocol.mutable_v1()->mutable_tcp_event()->mutable_connected();
        *connected->mutable_remote_address() = fromSocketAddress(m_client->socket().peerAddress());
        *connected->mutable_local_address() = fromSocketAddress(m_client->socket().address());
    } catch (const Poco::Exception&) {
        connectionFailed();
        return;
    }
    report(std::move(event));
    if (!checkConnection()) return;
    replayHeld();
}

void HttpWorker::replayHeld() {
    std::vector<MessagePtr> held;
    held.swap(m_held);
    for (auto& message : held) tell(self(), std::move(message), self());
}

// ------------------------------------------------------------------ connection session traffic

bool HttpWorker::readyForTraffic() {
    if (m_stopping) return false;
    if (!m_client) {
        // Nothing to send it on: the worker was given no connection.
        sendException("no connection");
        return false;
    }
    if (!m_connected || awaitingResponse()) {
        m_held.push_back(currentMessage());
        return false;
    }
    return checkConnection();
}

void HttpWorker::receive(int, const HttpMessage& message) {
    if (!readyForTraffic()) return;
    if (!message.has_request()) {
        unhandled();
        return;
    }
    executeRequest(message.request());
}

void HttpWorker::receive(int id, const TcpCommand& command) {
    if (!readyForTraffic()) return;
    switch (command.msg_case()) {
        case TcpCommand::kCloseCommand:
            reportClosed(id, TcpConnectionClosed::CLOSED);
            return;
        case TcpCommand::kCloseAll:
            stop();
            return;
        default:
            unhandled();
    }
}

// ------------------------------------------------------------------ exchange

std::string HttpWorker::unsupportedIn(const HttpRequest& request) const {
    if (!methodText(request.method())) {
        return "unsupported method " + enumText(HttpRequest::Method_Name(request.method()), request.method());
    }
    if (!versionText(request.protocol())) {
        return "unsupported protocol " + enumText(HttpProtocol_Name(request.protocol()), request.protocol());
    }
    return std::string();
}

void HttpWorker::buildRequest(const HttpRequest& request, Poco::Net::HTTPRequest& out) const {
    // The header collection keeps fields of one name together.
    for (const StringStringPair& header : request.headers()) out.add(header.key(), header.value());
    if (!request.has_entity()) return;
    const std::string type = contentTypeText(request.entity().content_type());
    if (type.empty()) {
        out.erase(Poco::Net::HTTPMessage::CONTENT_TYPE);
    } else {
        out.set(Poco::Net::HTTPMessage::CONTENT_TYPE, type);
    }
    out.setContentLength64(static_cast<Poco::Int64>(request.entity().data().size()));
}

void HttpWorker::executeRequest(const HttpRequest& request) {
    const std::string refused = unsupportedIn(request);
    if (!refused.empty()) {
        sendException(refused);
        return;
    }
    const std::string method = methodText(request.method());
    // A connection session's exchange starts with its request: the
    // deadline runs before the first byte leaves, so that it counts from the
    // request and not from whenever the device has seen it. When the library
    // connects again for the send, it runs on the new socket from then on.
    const bool armAfterSend = !isRequestSession() && nonBlocking(*m_client).connectsFirst();
    if (!isRequestSession() && !armAfterSend) armDeadline();
    if (!exchangeStep([&] { sendRequest(request, method); })) return;
    if (armAfterSend) armDeadline();
    beginResponse(method == Poco::Net::HTTPRequest::HTTP_HEAD);
    if (awaitResponseBriefly()) {
        responseReady(true);
        return;
    }
    awaitResponseBytes();
}

bool HttpWorker::awaitResponseBriefly() {
    // A request time-out shorter than the wait stays the select actor's to
    // enforce.
    if (m_client->getTimeout().totalMicroseconds() < kBriefResponseWait.count()) return false;
    // A request session's worker serves one request: request sessions share
    // one count of waits to skip.
    const bool shared = isRequestSession();
    std::atomic<int>& skipped = shared ? g_requestSessionWaitsSkipped : m_briefWaitsSkipped;
    if (skipped.load(std::memory_order_relaxed) > 0) {
        skipped.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    // A connection session looks without sleeping in the kernel, whose
    // wake-up when the answer comes takes about as long as a near device's
    // answer on a virtual machine; the processor is yielded between looks,
    // so on a busy machine the device's side and other threads still run.
    // Request sessions come many at once and share the pool's threads: a
    // hundred of them looking without sleeping were slower, their threads
    // and the device's side competing for the processors; theirs sleeps.
    const int fd = static_cast<int>(pocoSockfd(*m_client));
    const bool answered = shared ? SocketUtils::pollOnce(fd, POLLIN, kBriefResponseWait) != 0
                                 : awaitReadable(fd, kBriefResponseWait, kBriefResponseWait) != ReadableWait::kMissed;
    if (answered) return true;
    // A far or slow device: the next requests go to the select actor at
    // once, and now and then a brief wait is tried again.
    skipped.store(kBriefWaitsSkippedAfterMiss, std::memory_order_relaxed);
    return false;
}

void HttpWorker::sendRequest(const HttpRequest& request, const std::string& method) {
    Poco::Net::HTTPRequest out(method, request.uri(), versionText(request.protocol()));
    buildRequest(request, out);
    // A small request on a standing plain connection fits the socket's send
    // buffer and leaves at once; a large body, a connection the library
    // opens again first, or TLS (a handshake may still be owed) can wait on
    // the device.
    const size_t bodyBytes = request.has_entity() ? request.entity().data().size() : 0;
    size_t requestBytes = request.uri().size() + bodyBytes;
    for (const StringStringPair& header : request.headers()) requestBytes += header.key().size() + header.value().size();
    const bool mayWait =
        requestBytes > kSendAtOnceBytes || m_client->secure() || nonBlocking(*m_client).connectsFirst();
    // A connection session's send is marked only while cells wait for this
    // thread: one session's requests one after the other never need another
    // thread, and a pool grown past its target parks every idle thread at
    // once, so each request told to it would pay a wake-up through the
    // kernel.
    ActorCell* cell = ActorCell::current();
    const bool othersWait = isRequestSession() || (cell && cell->dispatcher()->cellsQueued());
    GrowthMark mark(!mayWait && othersWait);
    std::optional<BlockingSection> blocking;
    if (mayWait || mark.held()) blocking.emplace();
    std::ostream& body = m_client->sendRequest(out);
    if (bodyBytes > 0) body.write(request.entity().data().data(), static_cast<std::streamsize>(bodyBytes));
    m_client->flushRequest();
}

std::shared_ptr<Message> HttpWorker::responseFrom(const Poco::Net::HTTPResponse& head) {
    auto reply = newMessage(m_sessionId);
    m_serverCloses = !head.getKeepAlive();
    toHttpResponse(head, *reply->protocol.mutable_v1()->mutable_http_message()->mutable_response(), headRequest());
    return reply;
}

void HttpWorker::responseComplete(std::shared_ptr<Message> reply) {
    report(std::move(reply));
    afterExchange();
}

void HttpWorker::exchangeFailed(const std::string& text, bool) { sendException(text); }

void HttpWorker::afterExchange() {
    if (isRequestSession()) {
        stop();
        return;
    }
    // A server that said it closes has closed, whether or not its close has
    // reached this socket yet; the client library would otherwise connect
    // again by itself for the next request, unseen by the cloud.
    if (m_serverCloses) {
        reportClosed(m_sessionId, TcpConnectionClosed::PEER_CLOSED);
        return;
    }
    if (!checkConnection()) return;
    replayHeld();
}

void HttpWorker::toHttpResponse(const Poco::Net::HTTPResponse& head, HttpResponse& response, bool headRequest) {
    response.set_status(static_cast<int32_t>(head.getStatus()));
    switch (responseVersionOf(head.getVersion())) {
        case ResponseVersion::Http11: response.set_protocol(HTTP_1_1); break;
        case ResponseVersion::Http10: response.set_protocol(HTTP_1_0); break;
        default: throwBadResponse("protocol", head.getVersion());
    }
    for (const auto& [name, value] : head) {
        const std::string lower = Poco::toLower(name);
        if (lower == "transfer-encoding") continue;
        if (lower == "content-type") {
            HttpEntity* entity = response.mutable_entity();
            parseContentType(value, *entity->mutable_content_type());
            entity->set_data(std::string());
        }
        StringStringPair* pair = response.add_headers();
        pair->set_key(name);
        pair->set_value(value);
    }
    if (m_fetchHeadOnly) return;
    std::string body = readBody(head, headRequest);
    if (body.empty()) return;
    HttpEntity* entity = response.mutable_entity();
    if (!entity->has_content_type()) {
        entity->mutable_content_type()->set_main_type("application");
        entity->mutable_content_type()->set_sub_type("octet-stream");
    }
    entity->set_data(std::move(body));
}

void HttpWorker::parseContentType(const std::string& value, HttpContentType& contentType) {
    parseHttpContentType(value, contentType);
}
