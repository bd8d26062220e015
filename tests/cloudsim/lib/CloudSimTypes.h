#pragma once
// What a test scripts into the test cloud and what the test cloud records.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "agentlib/actor/Message.h"

namespace cloudsim {

// How the test cloud answers an upgrade request instead of accepting it.
struct UpgradeFault {
    enum class Kind {
        None,                // accept (after the header and token checks)
        Status,              // answer `status` (with `location` when set)
        WrongAccept,         // 101 with a Sec-WebSocket-Accept for another key
        BadConnectionHeader, // 101 with "Connection: keep-alive, Upgrade"
        Silence,             // read the request, say nothing until released or stopped
        Drop,                // close the TCP connection without an answer
    };
    Kind kind = Kind::None;
    int status = 0;
    std::string reason; // empty: the standard reason phrase
    std::string location;

    static UpgradeFault none() { return {}; }
    static UpgradeFault answer(int status, std::string reason = "") {
        return {Kind::Status, status, std::move(reason), ""};
    }
    static UpgradeFault redirect(int status, std::string location) {
        return {Kind::Status, status, "", std::move(location)};
    }
    static UpgradeFault wrongAccept() { return {Kind::WrongAccept, 101, "", ""}; }
    static UpgradeFault badConnectionHeader() { return {Kind::BadConnectionHeader, 101, "", ""}; }
    static UpgradeFault silence() { return {Kind::Silence, 0, "", ""}; }
    static UpgradeFault drop() { return {Kind::Drop, 0, "", ""}; }
};

// How the challenge, the response and the result travel.
enum class LoginFraming {
    None,     // no login on this link
    AuthMsg,  // one delimited agent.auth.v1.AuthMsg per frame
    Health,   // one delimited HealthMsg whose case is auth
    RoutedV2, // one v2 frame of one agent.v2.RoutedAgentMsg whose agent case is auth
};

enum class LoginOutcome {
    Verify,             // SUCCESS for the right answer, ERR_UNAUTHORIZED otherwise
    Unauthorized,       // ERR_UNAUTHORIZED whatever the answer
    DuplicateChallenge, // two challenges at once, no result
    NoChallenge,        // never send a challenge
    NoResult,           // a challenge, but never a result
    VerifyAfterPing,    // as Verify, but the result waits for the next ping (answered first, if at all)
};

struct LoginScript {
    LoginFraming framing = LoginFraming::None;
    LoginOutcome outcome = LoginOutcome::Verify;
    std::string challenge; // empty: 32 fresh random bytes per connection
};

struct RecordedFrame {
    int flags = 0; // the frame's first byte: FIN and opcode
    std::string payload;
    int opcode() const { return flags & 0x0F; }
};

struct LoginRecord {
    int challengesSent = 0;
    std::string challenge;
    bool responseReceived = false;
    bool responseDecoded = false; // the frame held a response in the expected framing
    std::string response;
    bool responseValid = false; // equals the test cloud's own HMAC of the challenge
    int resultSent = -1;        // the status sent, -1 while none
};

// Something that happened inside an upgraded connection that a person
// trying a collector by hand wants to see: a login's result, a control ping.
struct ChannelEvent {
    enum class Kind {
        LoginResult, // `status` sent: 1 success, 2 unauthorized
        ControlPing, // an agent-control ping numbered `sequence`, `answered` with a pong or not
    };
    Kind kind = Kind::LoginResult;
    std::size_t connection = 0;
    std::string path;
    int status = -1;
    uint64_t sequence = 0;
    bool answered = false;
};

// "first; second; ...": problems in one line, for answers and logs.
std::string joinProblems(const std::vector<std::string>& problems);

// A binary frame from the collector on the cloud link, decoded.
struct CloudFrameRecord {
    bool decoded = false;   // one v1 block with a premise-sequence record first
    int64_t sequence = -1;  // premise sequence
    int64_t received = -1;  // the cloud sequence the collector had seen
    std::vector<MessagePtr> messages; // the records after the premise record
    std::string payload;    // the frame as received
    std::chrono::steady_clock::time_point arrived;
};

struct ConnectionRecord {
    std::size_t index = 0;
    std::chrono::steady_clock::time_point arrived; // when the request head was read
    std::string method;
    std::string target; // as sent: path and query
    std::string path;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers; // in arrival order

    // Missing or wrong upgrade headers; a non-empty list draws a 400.
    std::vector<std::string> handshakeProblems;
    // On a cloud-link path: missing or malformed identity headers (a 400
    // only when the script requires them).
    std::vector<std::string> identityProblems;

    bool tokenPresent = false;
    bool tokenValid = false;
    std::string tokenProblem;
    std::string token;

    int answeredStatus = 0; // 0: no answer (silence, drop)
    bool upgraded = false;
    // What a plain HTTP answer meant (an agent id issued, an object stored, a
    // secret handed out), for a person reading the program's lines.
    std::string note;

    std::vector<RecordedFrame> frames; // every frame from the client, control frames too
    std::vector<std::string> pings;    // ping payloads, each answered by a pong
    LoginRecord login;
    std::vector<CloudFrameRecord> cloudFrames; // cloud link only
    std::string issuedAgentId;                 // agent-id request only
    int gateOpening = -1;                      // the GateOpening sent, -1 while none

    bool closeFrameReceived = false;
    int closeStatus = -1;
    bool closed = false; // the connection has ended on the server side

    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
    // The binary and text frames, in order.
    std::vector<RecordedFrame> dataFrames() const;
};

} // namespace cloudsim
