#include "cloudsim/lib/WebSocketSession.h"

#include <openssl/rand.h>

#include <Poco/Buffer.h>
#include <Poco/Net/NetException.h>
#include <Poco/Timespan.h>

#include <utility>

#include "cloudsim/lib/AgentControlService.h"
#include "cloudsim/lib/CloudLinkFrames.h"
#include "cloudsim/lib/CloudLinkHeaders.h"
#include "cloudsim/lib/GateSide.h"
#include "cloudsim/lib/HealthService.h"
#include "cloudsim/lib/LoginFraming.h"
#include "cloudsim/lib/SignedTokenCheck.h"

namespace cloudsim {

namespace {

constexpr int kSuccess = 1;
constexpr int kUnauthorized = 2;
constexpr int kPong = 0x8A; // FIN and pong
// How often the session looks up from a quiet socket to notice a stop.
const Poco::Timespan kPollPeriod(0, 100 * 1000);

} // namespace

WebSocketSession::WebSocketSession(std::shared_ptr<CloudSimState> state, std::size_t index,
                                   const Poco::Net::WebSocket& socket, SimScript script,
                                   const Poco::Net::StreamSocket& raw)
    : m_state(std::move(state)),
      m_index(index),
      m_live(std::make_shared<LiveConnection>(socket, raw)),
      m_script(std::move(script)) {}

bool WebSocketSession::stopping() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->stopping;
}

bool WebSocketSession::readable(Poco::Net::WebSocket& socket) {
    // Bytes already decrypted or buffered do not wake poll().
    std::lock_guard<std::mutex> lock(m_live->sendMutex);
    return socket.available() > 0;
}

void WebSocketSession::send(const std::string& payload, int flags) {
    std::lock_guard<std::mutex> lock(m_live->sendMutex);
    m_live->socket.sendFrame(payload.data(), static_cast<int>(payload.size()), flags);
}

void WebSocketSession::startLogin() {
    const LoginScript& login = m_script.login;
    if (login.framing == LoginFraming::None || login.outcome == LoginOutcome::NoChallenge) {
        return;
    }
    m_challenge = login.challenge;
    if (m_challenge.empty()) {
        m_challenge.resize(32);
        RAND_bytes(reinterpret_cast<unsigned char*>(m_challenge.data()), static_cast<int>(m_challenge.size()));
    }
    int count = login.outcome == LoginOutcome::DuplicateChallenge ? 2 : 1;
    std::string frame = encodeChallenge(login.framing, m_challenge);
    m_awaitingResponse = true;
    for (int i = 0; i < count; ++i) {
        m_state->update(m_index, [&](ConnectionRecord& r) {
            r.login.challenge = m_challenge;
            ++r.login.challengesSent;
        });
        send(frame, Poco::Net::WebSocket::FRAME_BINARY);
    }
}

bool WebSocketSession::takeLoginResponse(const std::string& payload) {
    if (!m_awaitingResponse) {
        return false;
    }
    m_awaitingResponse = false;
    std::string response;
    bool decoded = decodeResponse(m_script.login.framing, payload, response);
    bool valid = decoded && response == opensslHmacSha256(m_script.secret, m_challenge);
    int status = -1;
    switch (m_script.login.outcome) {
    case LoginOutcome::Verify:
        status = valid ? kSuccess : kUnauthorized;
        break;
    case LoginOutcome::VerifyAfterPing:
        m_pendingResult = valid ? kSuccess : kUnauthorized;
        break;
    case LoginOutcome::Unauthorized:
        status = kUnauthorized;
        break;
    default:
        break;
    }
    m_state->update(m_index, [&](ConnectionRecord& r) {
        r.login.responseReceived = true;
        r.login.responseDecoded = decoded;
        r.login.response = response;
        r.login.responseValid = valid;
    });
    if (status >= 0) sendResult(status);
    return true;
}

void WebSocketSession::sendResult(int status) {
    // Recorded first: a test that has the result in hand must find it recorded.
    m_state->update(m_index, [&](ConnectionRecord& r) { r.login.resultSent = status; });
    m_loggedIn = status == kSuccess;
    send(encodeResult(m_script.login.framing, status), Poco::Net::WebSocket::FRAME_BINARY);
    ChannelEvent event;
    event.kind = ChannelEvent::Kind::LoginResult;
    event.connection = m_index;
    event.status = status;
    m_state->tell(event);
}

bool WebSocketSession::takeCloudFrame(const std::string& payload) {
    CloudFrameRecord frame;
    const bool decoded = decodeCloudFrame(payload, frame);
    if (!decoded) return false;
    int64_t confirmSequence = 0;
    int64_t confirmReceived = 0;
    bool confirm = false;
    GateScript gate;
    bool fresh = false;
    {
        // The script of the moment: a test may stop confirming mid-connection.
        std::lock_guard<std::mutex> lock(m_state->mutex);
        fresh = frame.sequence > m_state->ledger.highestPremise;
        enterIntoLedger(m_state->ledger, frame);
        gate = m_state->script.gate;
        if (m_script.recordFrames) m_state->records[m_index].cloudFrames.push_back(frame);
        confirm = m_state->script.cloudAcks;
        if (confirm) {
            confirmSequence = ++m_state->ledger.cloudSequence;
            confirmReceived = m_state->ledger.highestPremise;
            m_state->ledger.lastConfirmed = confirmReceived;
        }
    }
    m_state->changed.notify_all();
    if (confirm) {
        send(cloudSequenceBlock(confirmSequence, confirmReceived), Poco::Net::WebSocket::FRAME_BINARY);
    }
    // A re-sent frame was answered the first time.
    if (fresh) {
        for (const std::string& block : gateAnswers(gate, frame)) send(block, Poco::Net::WebSocket::FRAME_BINARY);
    }
    return true;
}

void WebSocketSession::run() {
    Poco::Net::WebSocket& socket = m_live->socket;
    int64_t association = 0;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->live[m_index] = m_live;
        m_cloudLink = isCloudLinkPath(m_state->records[m_index].path);
        m_agentControl = isAgentControlPath(m_state->records[m_index].path);
        association = associationIdOf(m_state->records[m_index].header("Kesto-Association"));
    }
    if (m_agentControl && m_script.agentControlLogin.framing != LoginFraming::None) {
        m_script.login = m_script.agentControlLogin;
    }
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_healthChannel =
            isHealthPath(m_state->records[m_index].path) || isConnectionTestPath(m_state->records[m_index].path);
    }
    if (m_healthChannel && m_script.healthLogin.framing != LoginFraming::None) {
        m_script.login = m_script.healthLogin;
    }
    m_state->changed.notify_all();
    try {
        socket.setReceiveTimeout(Poco::Timespan(10, 0));
        startLogin();
        if (m_cloudLink && m_script.associateOnConnect) {
            int64_t highest = -1;
            {
                std::lock_guard<std::mutex> lock(m_state->mutex);
                highest = m_state->ledger.lastConfirmed;
            }
            send(associateBlock(association, highest), Poco::Net::WebSocket::FRAME_BINARY);
        }
        if (m_cloudLink) {
            for (const std::string& block : gateOpening(*m_state, m_index, association)) {
                send(block, Poco::Net::WebSocket::FRAME_BINARY);
            }
        }
        Poco::Buffer<char> buffer(0);
        while (true) {
            if (stopping()) {
                std::lock_guard<std::mutex> lock(m_live->sendMutex);
                socket.shutdown(Poco::Net::WebSocket::WS_NORMAL_CLOSE);
                break;
            }
            {
                std::unique_lock<std::mutex> lock(m_state->mutex);
                if (m_state->script.readingPaused) {
                    m_state->changed.wait_for(lock, std::chrono::microseconds(kPollPeriod.totalMicroseconds()));
                    continue;
                }
            }
            if (!readable(socket) && !socket.poll(kPollPeriod, Poco::Net::Socket::SELECT_READ)) {
                continue;
            }
            int flags = 0;
            int length = 0;
            buffer.resize(0);
            {
                // TLS allows no read while another thread writes on the same connection.
                std::lock_guard<std::mutex> lock(m_live->sendMutex);
                length = socket.receiveFrame(buffer, flags);
            }
            std::string payload(buffer.begin(), buffer.size());
            {
                // A slow reader: the next frame only after this one's time.
                std::unique_lock<std::mutex> lock(m_state->mutex);
                const int64_t rate = m_state->script.readBytesPerSecond;
                if (rate > 0) {
                    const auto until = std::chrono::steady_clock::now() +
                                       std::chrono::microseconds(static_cast<int64_t>(payload.size()) * 1000000 / rate);
                    m_state->changed.wait_until(lock, until, [&] {
                        return m_state->stopping || m_state->script.readBytesPerSecond != rate;
                    });
                }
            }
            if (length <= 0 && flags == 0) {
                break; // the peer closed the TCP connection
            }
            int opcode = flags & Poco::Net::WebSocket::FRAME_OP_BITMASK;
            m_state->update(m_index, [&](ConnectionRecord& r) {
                if (m_script.recordFrames || opcode >= 0x8) {
                    r.frames.push_back({flags, payload});
                }
            });
            if (opcode == Poco::Net::WebSocket::FRAME_OP_CLOSE) {
                int status = payload.size() >= 2
                                 ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1])
                                 : 1005;
                m_state->update(m_index, [&](ConnectionRecord& r) {
                    r.closeFrameReceived = true;
                    r.closeStatus = status;
                });
                std::lock_guard<std::mutex> lock(m_live->sendMutex);
                socket.shutdown(static_cast<Poco::UInt16>(status == 1005 ? 1000 : status));
                break;
            }
            if (opcode == Poco::Net::WebSocket::FRAME_OP_PING) {
                m_state->update(m_index, [&](ConnectionRecord& r) { r.pings.push_back(payload); });
                // Poco's server side does not answer pings: the test cloud does.
                if (!m_healthChannel || answersHealthPing(*m_state, m_loggedIn)) send(payload, kPong);
                if (m_pendingResult >= 0) sendResult(std::exchange(m_pendingResult, -1));
                continue;
            }
            if (opcode == Poco::Net::WebSocket::FRAME_OP_PONG) {
                continue;
            }
            if (takeLoginResponse(payload)) {
                continue;
            }
            if (m_healthChannel && opcode == Poco::Net::WebSocket::FRAME_OP_BINARY) {
                takeHealthFrame(*m_state, m_index, payload);
                continue;
            }
            if (m_agentControl && opcode == Poco::Net::WebSocket::FRAME_OP_BINARY &&
                takeAgentControlFrame(*m_state, m_index, payload, [this](const std::string& frame) {
                    send(frame, Poco::Net::WebSocket::FRAME_BINARY);
                })) {
                continue;
            }
            // A frame that is no numbered v1 block is echoed like on any other path.
            if (m_cloudLink && opcode == Poco::Net::WebSocket::FRAME_OP_BINARY && takeCloudFrame(payload)) {
                continue;
            }
            if (m_script.echo) {
                send(payload, flags);
            }
        }
    } catch (const Poco::Exception&) {
        // Reset, time-out or a broken frame: the connection ends here.
    }
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->live.erase(m_index);
        m_state->records[m_index].closed = true;
    }
    m_state->changed.notify_all();
    std::lock_guard<std::mutex> lock(m_live->sendMutex);
    try {
        socket.close();
    } catch (const Poco::Exception&) {
    }
}

} // namespace cloudsim
