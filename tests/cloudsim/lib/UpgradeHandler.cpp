#include "cloudsim/lib/UpgradeHandler.h"

#include <openssl/rand.h>

#include <chrono>
#include <sstream>

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/Net/WebSocketImpl.h>
#include <Poco/SHA1Engine.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include "cloudsim/lib/AgentControlService.h"
#include "cloudsim/lib/HealthService.h"
#include "cloudsim/lib/CloudLinkFrames.h"
#include "cloudsim/lib/CloudLinkHeaders.h"
#include "cloudsim/lib/ObjectStorage.h"
#include "cloudsim/lib/ServerFrames.h"
#include "cloudsim/lib/SignedTokenCheck.h"
#include "cloudsim/lib/WatchdogEndpoints.h"
#include "cloudsim/lib/WebSocketSession.h"

namespace cloudsim {

namespace {

std::string computeAccept(const std::string& key) {
    Poco::SHA1Engine sha1;
    sha1.update(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    const Poco::DigestEngine::Digest& digest = sha1.digest();
    std::ostringstream text;
    Poco::Base64Encoder encoder(text);
    encoder.write(reinterpret_cast<const char*>(digest.data()), static_cast<std::streamsize>(digest.size()));
    encoder.close();
    return text.str();
}

std::size_t base64Length(const std::string& text) {
    std::istringstream in(text);
    Poco::Base64Decoder decoder(in);
    std::string decoded;
    try {
        decoded.assign(std::istreambuf_iterator<char>(decoder), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return 0;
    }
    return decoded.size();
}

std::vector<std::string> handshakeProblems(const Poco::Net::HTTPServerRequest& request) {
    std::vector<std::string> problems;
    if (request.getMethod() != "GET") {
        problems.push_back("method " + request.getMethod());
    }
    if (request.getVersion() != "HTTP/1.1") {
        problems.push_back("version " + request.getVersion());
    }
    if (!request.hasToken("Connection", "upgrade")) {
        problems.push_back("no Connection: Upgrade");
    }
    if (Poco::icompare(request.get("Upgrade", ""), "websocket") != 0) {
        problems.push_back("no Upgrade: websocket");
    }
    if (request.get("Sec-WebSocket-Version", "") != "13") {
        problems.push_back("Sec-WebSocket-Version not 13");
    }
    std::string key = request.get("Sec-WebSocket-Key", "");
    if (key.size() != 24 || base64Length(key) != 16) {
        problems.push_back("Sec-WebSocket-Key not 16 bytes of base64");
    }
    return problems;
}

int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string freshAgentId() {
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof(bytes));
    static const char* kHex = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        id += kHex[bytes[i] >> 4];
        id += kHex[bytes[i] & 0x0f];
    }
    return id;
}

bool isAgentIdPath(const std::string& path) {
    return path.size() >= 7 && path.compare(path.size() - 7, 7, "/agents") == 0;
}

void closeWithoutAnswer(Poco::Net::HTTPServerRequest& request) {
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    if (impl == nullptr) {
        return;
    }
    Poco::Net::StreamSocket socket = impl->detachSocket();
    try {
        socket.shutdown();
    } catch (const Poco::Exception&) {
    }
    socket.close();
}

// The 101 written by hand with the greeting frames behind it in one write,
// then the WebSocket served on the same socket.
void serveRawUpgrade(Poco::Net::HTTPServerRequest& request, std::size_t index, const SimScript& script,
                     const std::shared_ptr<CloudSimState>& state) {
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    if (impl == nullptr) {
        return;
    }
    std::string bytes = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " +
                        computeAccept(request.get("Sec-WebSocket-Key", "")) + "\r\n\r\n" +
                        encodeServerFrames(script.greeting);
    Poco::Net::StreamSocket raw = impl->detachSocket();
    raw.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
    Poco::Net::StreamSocket upgraded(
        new Poco::Net::WebSocketImpl(static_cast<Poco::Net::StreamSocketImpl*>(raw.impl()), impl->session(), false));
    Poco::Net::WebSocket webSocket(upgraded);
    WebSocketSession(state, index, webSocket, script, raw).run();
}

void send101(Poco::Net::HTTPServerResponse& response, const std::string& connection, const std::string& accept) {
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_SWITCHING_PROTOCOLS);
    response.set("Upgrade", "websocket");
    response.set("Connection", connection);
    response.set("Sec-WebSocket-Accept", accept);
    response.setContentLength(0);
    response.send().flush();
}

} // namespace

UpgradeHandler::UpgradeHandler(std::shared_ptr<CloudSimState> state) : m_state(std::move(state)) {}

void UpgradeHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        ++m_state->activeHandlers;
    }
    try {
        serve(request, response);
    } catch (const std::exception&) {
        // The client went away mid-answer; the record says how far it got.
    }
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        --m_state->activeHandlers;
    }
    m_state->changed.notify_all();
}

void UpgradeHandler::serveAgentIdRequest(Poco::Net::HTTPServerResponse& response, std::size_t index,
                                         const ConnectionRecord& record, const SimScript& script,
                                         const UpgradeFault& fault) {
    auto answer = [&](int status, const std::string& location, const std::string& body) {
        const auto code = static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status);
        response.setStatusAndReason(code, Poco::Net::HTTPResponse::getReasonForStatus(code));
        if (!location.empty()) response.set("Location", location);
        response.setKeepAlive(false);
        response.setContentLength(static_cast<std::streamsize>(body.size()));
        m_state->update(index, [status](ConnectionRecord& r) { r.answeredStatus = status; });
        m_state->announce(index);
        response.send().write(body.data(), static_cast<std::streamsize>(body.size())).flush();
    };
    if (fault.kind == UpgradeFault::Kind::Status) {
        answer(fault.status, fault.location, "");
        return;
    }
    if (fault.kind == UpgradeFault::Kind::Drop || fault.kind == UpgradeFault::Kind::Silence) {
        m_state->announce(index);
        return;
    }
    if (!isAgentIdPath(record.path) || record.header("Content-Length") != "0") {
        answer(400, "", "");
        return;
    }
    if (script.checkToken && !record.tokenValid) {
        answer(401, "", "");
        return;
    }
    if (script.customAgentIdBody) {
        answer(200, "", script.agentIdBody);
        return;
    }
    const std::string id = freshAgentId();
    m_state->update(index, [&id](ConnectionRecord& r) {
        r.issuedAgentId = id;
        r.note = "new agent id " + id;
    });
    answer(200, "", newAgentIdBody(id));
}

void UpgradeHandler::serve(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    SimScript script = m_state->scriptCopy();

    ConnectionRecord record;
    record.arrived = std::chrono::steady_clock::now();
    record.method = request.getMethod();
    record.target = request.getURI();
    record.path = Poco::URI(request.getURI()).getPath();
    record.version = request.getVersion();
    for (const auto& header : request) {
        record.headers.emplace_back(header.first, header.second);
    }
    // Provisioning logs in with the operator's e-mail and API key, not a
    // token, and takes no upgrade fault; it is numbered with the rest.
    if (isBootstrapPath(record.path)) {
        const std::size_t index = m_state->addRecord(record);
        std::string note;
        const int status = m_state->bootstrap->serve(request, response, note);
        m_state->update(index, [&](ConnectionRecord& r) {
            r.answeredStatus = status;
            r.note = note;
        });
        m_state->announce(index);
        return;
    }
    record.handshakeProblems = handshakeProblems(request);
    if (isCloudLinkPath(record.path)) {
        record.identityProblems = cloudLinkHeaderProblems(record);
    }

    std::string user;
    std::string password;
    if (request.has("Authorization") && basicCredentials(request.get("Authorization"), user, password)) {
        record.tokenPresent = true;
        record.token = user;
        TokenCheck check = checkSignedToken(user, script.secret, nowMillis(), script.maxClockSkewMs);
        record.tokenValid = check.valid && password.empty();
        record.tokenProblem = check.valid && !password.empty() ? "password not empty" : check.problem;
        if (record.tokenValid && !m_state->rememberNonce(check.nonce)) {
            record.tokenValid = false;
            record.tokenProblem = "nonce seen before";
        }
    } else {
        record.tokenProblem = "no Basic credentials";
    }
    std::size_t index = m_state->addRecord(record);
    UpgradeFault fault = m_state->takeFault(record.path);

    auto answer = [&](int status, const std::string& reason, const std::string& location,
                      const std::string& body = "") {
        response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status),
                                    reason.empty() ? Poco::Net::HTTPResponse::getReasonForStatus(
                                                         static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status))
                                                   : reason);
        if (!location.empty()) {
            response.set("Location", location);
        }
        response.setKeepAlive(false);
        m_state->update(index, [status](ConnectionRecord& r) { r.answeredStatus = status; });
        m_state->announce(index);
        if (body.empty()) {
            response.setContentLength(0);
            response.send().flush();
            return;
        }
        response.setContentType("text/plain");
        response.setContentLength(static_cast<std::streamsize>(body.size()));
        response.send() << body << std::flush;
    };

    if (record.method == Poco::Net::HTTPRequest::HTTP_POST && isMachinePingPath(record.path)) {
        serveMachinePing(*m_state, index, record, request, response);
        return;
    }
    if (record.method == Poco::Net::HTTPRequest::HTTP_GET && isRecoveryPath(record.path)) {
        serveRecoveryDownload(*m_state, index, record, response);
        return;
    }
    if (record.method == Poco::Net::HTTPRequest::HTTP_POST) {
        serveAgentIdRequest(response, index, record, script, fault);
        return;
    }
    if (record.method == Poco::Net::HTTPRequest::HTTP_PUT) {
        serveObjectPut(*m_state, index, request, response);
        return;
    }

    std::string key = request.get("Sec-WebSocket-Key", "");
    switch (fault.kind) {
    case UpgradeFault::Kind::Status:
        answer(fault.status, fault.reason, fault.location);
        return;
    case UpgradeFault::Kind::WrongAccept:
        m_state->update(index, [](ConnectionRecord& r) { r.answeredStatus = 101; });
        m_state->announce(index);
        send101(response, "Upgrade", computeAccept(key + "x"));
        return;
    case UpgradeFault::Kind::BadConnectionHeader:
        m_state->update(index, [](ConnectionRecord& r) { r.answeredStatus = 101; });
        m_state->announce(index);
        send101(response, "keep-alive, Upgrade", computeAccept(key));
        return;
    case UpgradeFault::Kind::Silence: {
        m_state->announce(index);
        std::unique_lock<std::mutex> lock(m_state->mutex);
        uint64_t released = m_state->releasedSilences;
        m_state->changed.wait(lock, [&] { return m_state->stopping || m_state->releasedSilences != released; });
        lock.unlock();
        closeWithoutAnswer(request);
        return;
    }
    case UpgradeFault::Kind::Drop:
        m_state->announce(index);
        closeWithoutAnswer(request);
        return;
    case UpgradeFault::Kind::None:
        break;
    }

    // A person trying the test cloud by hand reads why in the body.
    if (!record.handshakeProblems.empty() || (script.requireIdentityHeaders && !record.identityProblems.empty())) {
        std::vector<std::string> problems = record.handshakeProblems;
        if (script.requireIdentityHeaders) {
            problems.insert(problems.end(), record.identityProblems.begin(), record.identityProblems.end());
        }
        answer(400, "", "", "Not a WebSocket upgrade this cloud accepts: " + joinProblems(problems) + "\n");
        return;
    }
    // The agent-control and health channels log in inside the channel, not with a token.
    if (script.checkToken && !record.tokenValid && !isAgentControlPath(record.path) && !isHealthPath(record.path) &&
        !isConnectionTestPath(record.path)) {
        answer(401, "", "", "Token refused: " + record.tokenProblem + "\n");
        return;
    }
    // Recorded before the 101 leaves, so that a client holding it finds it recorded.
    m_state->update(index, [](ConnectionRecord& r) {
        r.answeredStatus = 101;
        r.upgraded = true;
    });
    m_state->announce(index);
    if (script.rawUpgrade) {
        serveRawUpgrade(request, index, script, m_state);
        return;
    }
    try {
        Poco::Net::WebSocket webSocket(request, response);
        WebSocketSession(m_state, index, webSocket, script).run();
    } catch (const Poco::Net::WebSocketException&) {
        m_state->update(index, [](ConnectionRecord& r) {
            r.answeredStatus = 0;
            r.upgraded = false;
            r.closed = true;
        });
    }
}

} // namespace cloudsim
