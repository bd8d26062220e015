#include "agentlib/proxy/HttpV2Worker.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/URI.h>

#include "agentlib/actor/Dispatcher.h"
#include "agentlib/actor/SystemMessage.h"
#include "agentlib/core/Log.h"
#include "agentlib/net/NetworkSecurity.h"
#include "agentlib/proxy/ReportText.h"

using V2Exception = agent::v2::HttpException;
using agentctrl::type::v1::HttpMethod;
using agentctrl::type::v1::HttpVersion;

namespace {

const char* versionText(HttpVersion version) {
    switch (version) {
        case agentctrl::type::v1::HTTP_VERSION_1_0: return "HTTP/1.0";
        case agentctrl::type::v1::HTTP_VERSION_1_1: return "HTTP/1.1";
        default: return nullptr;
    }
}

}  // namespace

Props HttpV2Worker::props() {
    return Props([]() -> Actor* { return new HttpV2Worker(); });
}

const char* HttpV2Worker::pocoMethod(HttpMethod method) {
    switch (method) {
        case agentctrl::type::v1::HTTP_METHOD_CONNECT: return Poco::Net::HTTPRequest::HTTP_CONNECT.c_str();
        case agentctrl::type::v1::HTTP_METHOD_DELETE: return Poco::Net::HTTPRequest::HTTP_DELETE.c_str();
        case agentctrl::type::v1::HTTP_METHOD_GET: return Poco::Net::HTTPRequest::HTTP_GET.c_str();
        case agentctrl::type::v1::HTTP_METHOD_HEAD: return Poco::Net::HTTPRequest::HTTP_HEAD.c_str();
        case agentctrl::type::v1::HTTP_METHOD_OPTIONS: return Poco::Net::HTTPRequest::HTTP_OPTIONS.c_str();
        case agentctrl::type::v1::HTTP_METHOD_POST: return Poco::Net::HTTPRequest::HTTP_POST.c_str();
        case agentctrl::type::v1::HTTP_METHOD_PUT: return Poco::Net::HTTPRequest::HTTP_PUT.c_str();
        case agentctrl::type::v1::HTTP_METHOD_TRACE: return Poco::Net::HTTPRequest::HTTP_TRACE.c_str();
        default: return nullptr;  // UNSPECIFIED, PATCH
    }
}

std::shared_ptr<Message> HttpV2Worker::newReply() const {
    auto reply = newMessage(Message::kInternalId);
    reply->ctx = m_context;
    return reply;
}

const agent::v2::HttpRequest& HttpV2Worker::keptRequest() const { return m_request->protocol.v2().http().request(); }

void HttpV2Worker::stopOnError(V2Exception::Type type, const std::string& text) {
    auto reply = newReply();
    V2Exception* failure = reply->protocol.mutable_v2()->mutable_http()->mutable_http_exception();
    failure->set_type(type);
    failure->set_message(validUtf8(text));
    failure->set_host(validUtf8(m_host));
    failure->set_port(m_port);
    tell(m_replyTo, std::move(reply), self());
    m_done = true;
    tell(self(), POISON_PILL, self());
}

// ------------------------------------------------------------------ set-up

void HttpV2Worker::receive(const agent::v2::CloudContext& ctx, const agent::v2::HttpMsg& message) {
    if (!message.has_request()) {
        unhandled();
        return;
    }
    if (m_request) {
        // One worker serves one request; a second has no place here.
        if (logLevel() >= 4) log(4, "second request for one http worker refused");
        return;
    }
    m_context = ctx;
    m_replyTo = sender();
    m_request = currentMessage();
    setUp(message.request());
}

void HttpV2Worker::setUp(const agent::v2::HttpRequest& request) {
    if (!pocoMethod(request.method())) {
        stopOnError(V2Exception::HTTP_CONNECTION,
                    "unsupported method " + enumText(agentctrl::type::v1::HttpMethod_Name(request.method()), request.method()));
        return;
    }
    if (!versionText(request.version())) {
        stopOnError(V2Exception::HTTP_CONNECTION,
                    "unsupported version " + enumText(agentctrl::type::v1::HttpVersion_Name(request.version()), request.version()));
        return;
    }
    try {
        const Poco::URI uri(request.url());
        m_host = uri.getHost();
        m_port = uri.getPort();
        if (m_host.empty()) throw Poco::Net::HostNotFoundException("no host in url");
        Poco::Net::Context::Ptr context;
        if (uri.getScheme() == "https") {
            context = request.validate_ssl() ? clientContextVerifying() : clientContextNoVerify();
            if (!request.validate_ssl()) logUnverifiedTls();
        }
        createClient(context, false);
        // The request time-out bounds the whole exchange, connect included.
        m_connectInDeadline = true;
        startConnect(kReadWrite);
    } catch (const Poco::Exception& error) {
        stopOnError(V2Exception::HTTP_CONNECTION_ATTEMPT_FAILED, error.displayText());
    }
}

// ------------------------------------------------------------------ connect

void HttpV2Worker::receive(const SelecterMessage& reply) {
    if (!m_client || m_done) return;
    if (awaitingResponse()) {
        responseReady(reply.ops() != 0);
        return;
    }
    if (reply.ops() == 0) {
        endDeadline();
        logConnectTimedOut();
        stopOnError(V2Exception::HTTP_REQUEST_TIMEOUT, "http connection to " + target() + " timed out");
        return;
    }
    const ConnectOutcome outcome = completeConnect();
    if (outcome.waiting) return;
    if (deadlinePassed()) {
        exchangeTimedOut();
        return;
    }
    if (!outcome.connected) {
        endDeadline();
        stopOnError(V2Exception::HTTP_CONNECTION_ATTEMPT_FAILED, outcome.text);
        return;
    }
    if (!m_client->socket().impl()->initialized()) {
        endDeadline();
        stopOnError(V2Exception::HTTP_CONNECTION_ATTEMPT_FAILED, "connection failed");
        return;
    }
    sendRequest(keptRequest());
}

void HttpV2Worker::exchangeFailed(const std::string& text, bool timedOut) {
    stopOnError(timedOut ? V2Exception::HTTP_REQUEST_TIMEOUT : V2Exception::HTTP_CONNECTION, text);
}

// ------------------------------------------------------------------ exchange

void HttpV2Worker::setHeaders(const agent::v2::HttpRequest& request, Poco::Net::HTTPRequest& out) {
    const auto apply = [&out](const std::string& key, const std::string& value) {
        if (key == Poco::Net::HTTPMessage::CONTENT_TYPE) {
            out.setContentType(value);
        } else {
            out.add(key, value);
        }
    };
    if (request.multi_headers_size() > 0) {
        for (const StringStringPair& pair : request.multi_headers()) apply(pair.key(), pair.value());
    } else {
        for (const auto& [key, value] : request.headers()) apply(key, value);
    }
    out.setContentLength64(static_cast<Poco::Int64>(request.body().size()));
}

void HttpV2Worker::sendRequest(const agent::v2::HttpRequest& request) {
    const std::string method = pocoMethod(request.method());
    const bool sent = exchangeStep([&] {
        BlockingSection blocking;
        Poco::Net::HTTPRequest out(method, request.url(), versionText(request.version()));
        setHeaders(request, out);
        std::ostream& body = m_client->sendRequest(out);
        if (!request.body().empty()) body.write(request.body().data(), static_cast<std::streamsize>(request.body().size()));
        m_client->flushRequest();
    });
    if (!sent) return;
    // The device's answer is read as it comes through the select actor, as
    // the v1 worker's is: no pool thread is held while a device thinks or
    // trickles, and the exchange's deadline bounds every wait.
    beginResponse(method == Poco::Net::HTTPRequest::HTTP_HEAD);
    awaitResponseBytes();
}

std::shared_ptr<Message> HttpV2Worker::responseFrom(const Poco::Net::HTTPResponse& head) {
    auto reply = newReply();
    toHttpResponse(head, *reply->protocol.mutable_v2()->mutable_http()->mutable_response(), headRequest());
    return reply;
}

void HttpV2Worker::responseComplete(std::shared_ptr<Message> reply) {
    tell(m_replyTo, std::move(reply), self());
    m_done = true;
    tell(self(), POISON_PILL, self());
}

void HttpV2Worker::toHttpResponse(const Poco::Net::HTTPResponse& head, agent::v2::HttpResponse& response,
                                  bool headRequest) {
    response.set_status_code(static_cast<int32_t>(head.getStatus()));
    switch (responseVersionOf(head.getVersion())) {
        case ResponseVersion::Http11: response.set_version(agentctrl::type::v1::HTTP_VERSION_1_1); break;
        case ResponseVersion::Http10: response.set_version(agentctrl::type::v1::HTTP_VERSION_1_0); break;
        default: throwBadResponse("version", head.getVersion());
    }
    bool hasContentType = false;
    for (const auto& [name, value] : head) {
        if (name == "Transfer-Encoding") continue;
        if (name == Poco::Net::HTTPMessage::CONTENT_TYPE) hasContentType = true;
        StringStringPair* pair = response.add_multi_headers();
        pair->set_key(name);
        pair->set_value(value);
    }
    std::string body = readBody(head, headRequest);
    if (body.empty()) return;
    if (!hasContentType) {
        StringStringPair* pair = response.add_multi_headers();
        pair->set_key(Poco::Net::HTTPMessage::CONTENT_TYPE);
        pair->set_value("application/octet-stream");
    }
    response.set_body(std::move(body));
}
