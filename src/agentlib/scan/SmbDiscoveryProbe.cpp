#include "agentlib/scan/SmbDiscoveryProbe.h"

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocket.h>

#include <array>
#include <stdexcept>

#include "agent/v1/agent.pb.h"
#include "agentlib/actor/Future.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/net/PollEngine.h"
#include "agentlib/schemas/StringPairs.h"
#include "agentlib/net/InetAddrText.h"
#include "agentlib/net/PocoHelpers.h"
#include "agentlib/scan/Readiness.h"
#include "agentlib/scan/SmbDiscovery.h"
#include "agentlib/scan/SmbPacketBuilder.h"

namespace {

constexpr uint16_t kSmbPort = 445;
constexpr size_t kReceiveBytes = 1024;
constexpr size_t kFramingBytes = 4;

using Socket = std::shared_ptr<Poco::Net::StreamSocket>;
using State = std::shared_ptr<SmbDiscovery>;
using Buffer = std::shared_ptr<std::array<uint8_t, kReceiveBytes>>;

std::shared_ptr<Message> answer(int id, const InetAddr& address, const SmbDiscovery* found) {
    auto message = newMessage(id);
    NmapResult* result = message->protocol.mutable_v1()->mutable_nmap()->mutable_result();
    *result->mutable_subnet() = address;
    NmapScannerData* data = result->mutable_hosts();
    if (found == nullptr) return message;
    NmapScript* script = data->add_scripts();
    script->set_typ(NmapScript::SMB_OS_DISCOVERY);
    script->set_outp("");
    if (!found->nativeOs().empty()) addStringPair(script->mutable_kv_pair(), "os", found->nativeOs());
    if (!found->domain().empty()) addStringPair(script->mutable_kv_pair(), "domain", found->domain());
    if (!found->server().empty()) addStringPair(script->mutable_kv_pair(), "server", found->server());
    return message;
}

// A socket error fails the step with the socket library's own text.
[[noreturn]] void socketFailed(const Poco::Exception& e) { throw std::runtime_error(e.displayText()); }

void send(const Socket& socket, const char* name, const std::vector<uint8_t>& request) {
    if (logLevel() >= kLogTrace) log(kLogTrace, name);
    std::vector<uint8_t> length = SmbPacketBuilder::framingLength(request.size());
    try {
        socket->sendBytes(length.data(), static_cast<int>(length.size()));
        socket->sendBytes(request.data(), static_cast<int>(request.size()));
    } catch (const Poco::Exception& e) {
        socketFailed(e);
    }
}

// One receive; the reader gets what follows the 4-byte length, or nothing.
template <class Read>
void receive(const Socket& socket, const Buffer& buffer, Read read) {
    int received = 0;
    try {
        received = socket->receiveBytes(buffer->data(), static_cast<int>(buffer->size()));
    } catch (const Poco::Exception& e) {
        socketFailed(e);
    }
    if (received < static_cast<int>(kFramingBytes)) {
        read(buffer->data(), 0);
    } else {
        read(buffer->data() + kFramingBytes, static_cast<size_t>(received) - kFramingBytes);
    }
}

}  // namespace

std::shared_ptr<Future> smbDiscovery(int id, InetAddr const& address) {
    if (logLevel() >= kLogDebug) log(kLogDebug, "smb discovery " + toString(address) + " start");
    auto socket = std::make_shared<Poco::Net::StreamSocket>();
    auto state = std::make_shared<SmbDiscovery>();
    auto buffer = std::make_shared<std::array<uint8_t, kReceiveBytes>>();
    int timeout = getConfigInt("SmbDiscovery.timeout");
    try {
        socket->connectNB(Poco::Net::SocketAddress(toIPAddress(address), kSmbPort));
        // Each message leaves as two sends, length then body: with Nagle the
        // body would wait for the peer's delayed acknowledgement of the
        // length, some 40 ms per request.
        socket->setNoDelay(true);
    } catch (const Poco::Exception& e) {
        log(kLogDebug, "smb discovery failed: " + e.displayText());
        return Future::success(answer(id, address, nullptr));
    }
    auto timedOut = [] { return Future::failure("timeout"); };
    std::shared_ptr<Future> chain =
        awaitReady(socket, PollEngine::WRITE, timeout)
            ->flatMap([socket, state, timeout, timedOut](MessagePtr wait) {
                if (!anyReady(wait)) return timedOut();
                send(socket, "smbComNegotiateRequest", state->negotiateRequest());
                return awaitReady(socket, PollEngine::READ, timeout);
            })
            ->flatMap([socket, state, buffer, timeout, timedOut](MessagePtr wait) {
                if (!anyReady(wait)) return timedOut();
                receive(socket, buffer,
                        [&state](const uint8_t* data, size_t length) { state->parseNegotiateResponse(data, length); });
                return awaitReady(socket, PollEngine::WRITE, timeout);
            })
            ->flatMap([socket, state, timeout, timedOut](MessagePtr wait) {
                if (!anyReady(wait)) return timedOut();
                send(socket, "smbComSessionSetupAndxRequest", state->sessionSetupRequest());
                return awaitReady(socket, PollEngine::READ, timeout);
            })
            ->flatMap([socket, state, buffer, timeout, timedOut](MessagePtr wait) {
                if (!anyReady(wait)) return timedOut();
                receive(socket, buffer, [&state](const uint8_t* data, size_t length) {
                    state->parseSessionSetupResponse(data, length);
                });
                return awaitReady(socket, PollEngine::WRITE, timeout);
            })
            ->map([socket, state, id, address](MessagePtr wait) -> MessagePtr {
                if (!anyReady(wait)) {
                    log(kLogDebug, "smb discovery failed: timeout");
                    return answer(id, address, nullptr);
                }
                send(socket, "smbComLogoffAndxRequest", state->logoffRequest());
                auto success = answer(id, address, state.get());
                if (logLevel() >= kLogDebug) log(kLogDebug, "smb discovery " + toString(address) + " complete");
                return success;
            });
    return chain->recover([id, address](const std::string& text) -> MessagePtr {
        log(kLogDebug, "smb discovery failed: " + text);
        return answer(id, address, nullptr);
    });
}
