#pragma once
// A plain Poco client-side WebSocket for driving the test cloud in its own
// tests: one upgrade attempt with what the case wants to send, and the
// answer or the exception it drew.

#include <istream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/Timespan.h>

#include "cloudsim/lib/CloudSim.h"

namespace cloudsim_test {

// The first byte of a whole (final) frame of each kind.
constexpr int kText = 0x81;
constexpr int kBinary = 0x82;
constexpr int kClose = 0x88;
constexpr int kPing = 0x89;
constexpr int kPong = 0x8A;

inline std::string readAll(std::istream& in) {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct UpgradeAttempt {
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    std::unique_ptr<Poco::Net::WebSocket> socket; // set when the upgrade succeeded
    Poco::Net::HTTPResponse response;
    std::string errorName; // the exception's class name, empty on success
    std::string errorText; // its display text
    int errorCode = 0;
};

struct UpgradeOptions {
    std::string path = "/agents/00000000-0000-4000-8000-000000000001/api";
    std::string token;  // sent as Basic user name with an empty password when not empty
    std::string password;
    std::vector<std::pair<std::string, std::string>> headers;
    Poco::Net::Context::Ptr context; // for TLS
    Poco::Timespan timeout = Poco::Timespan(20, 0);
};

inline UpgradeAttempt upgrade(const cloudsim::CloudSim& sim, const UpgradeOptions& options) {
    UpgradeAttempt attempt;
    if (sim.tls()) {
        attempt.session = std::make_unique<Poco::Net::HTTPSClientSession>("127.0.0.1", sim.port(), options.context);
    } else {
        attempt.session = std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", sim.port());
    }
    attempt.session->setTimeout(options.timeout);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, options.path, Poco::Net::HTTPMessage::HTTP_1_1);
    for (const auto& [name, value] : options.headers) {
        request.add(name, value);
    }
    if (!options.token.empty()) {
        Poco::Net::HTTPBasicCredentials(options.token, options.password).authenticate(request);
    }
    try {
        attempt.socket = std::make_unique<Poco::Net::WebSocket>(*attempt.session, request, attempt.response);
        attempt.socket->setReceiveTimeout(options.timeout);
    } catch (const Poco::Net::WebSocketException& error) {
        attempt.errorName = error.name();
        attempt.errorText = error.displayText();
        attempt.errorCode = error.code();
    } catch (const Poco::Exception& error) {
        attempt.errorName = error.name();
        attempt.errorText = error.displayText();
        attempt.errorCode = error.code();
    }
    return attempt;
}

struct Frame {
    int flags = 0;
    std::string payload;
    int opcode() const { return flags & 0x0F; }
};

inline Frame receive(Poco::Net::WebSocket& socket) {
    Poco::Buffer<char> buffer(0);
    Frame frame;
    socket.receiveFrame(buffer, frame.flags);
    frame.payload.assign(buffer.begin(), buffer.size());
    return frame;
}

inline void send(Poco::Net::WebSocket& socket, const std::string& payload, int flags = 0x82) {
    socket.sendFrame(payload.data(), static_cast<int>(payload.size()), flags);
}

} // namespace cloudsim_test
