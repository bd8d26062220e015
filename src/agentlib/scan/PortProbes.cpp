#include "agentlib/scan/PortProbes.h"

#include <Poco/Exception.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <cerrno>
#include <functional>

#include "agent/v1/agent.pb.h"
#include "agentlib/actor/Promise.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/net/InetAddrText.h"
#include "agentlib/net/PocoHelpers.h"
#include "agentlib/net/PollEngine.h"
#include "agentlib/scan/Readiness.h"
#include "agentlib/net/SocketErrorCodes.h"
#include "agentlib/scan/UdpProbePayload.h"
#include "agentlib/scan/WinsockErrorCode.h"

namespace {

constexpr int kReadWriteException = 7;

std::shared_ptr<Message> portResult(int sessionId, const InetAddr& address, int port, bool success, bool open) {
    auto message = newMessage(sessionId);
    NmapPortResult* result = message->protocol.mutable_v1()->mutable_nmap()->mutable_port_result();
    *result->mutable_address() = address;
    result->mutable_address()->set_port(port);
    result->set_success(success);
    result->set_open(open);
    return message;
}

void debug(const std::string& text) {
    if (logLevel() >= kLogDebug) log(kLogDebug, text);
}

// A future completed with what `next` makes of `source`'s value, or with
// `failed` of its failure text.
std::shared_ptr<Future> continueWith(const std::shared_ptr<Future>& source, Future::FlatMapFunction next,
                                     Future::RecoverFunction failed) {
    // A socket that was ready at once needs no promise and no other thread.
    if (source->state() == Future::SUCCEEDED) return next(source->peek());
    return source->flatMap(std::move(next))->recover(std::move(failed));
}

// The select actor ended while a probe waited: the request is still answered.
std::function<MessagePtr(const std::string&)> waitFailed(int sessionId, const InetAddr& address, int port) {
    return [sessionId, address, port](const std::string& text) -> MessagePtr {
        log(kLogWarning, "port probe of " + toString(address) + " port " + std::to_string(port) +
                          ": readiness wait failed: " + text);
        return portResult(sessionId, address, port, false, false);
    };
}

bool refused(const Poco::Exception& e) { return e.code() == ECONNREFUSED; }

MessagePtr udpVerdict(int sessionId, const InetAddr& address, int port, Poco::Net::DatagramSocket& socket) {
    // One byte is enough to know the port answered; a longer reply is cut.
    char byte = 0;
    try {
        int received = socket.receiveBytes(&byte, 1);
        if (received > 0) {
            debug("got data");
            return portResult(sessionId, address, port, true, true);
        }
        debug("receiveBytes " + std::to_string(received));
        return portResult(sessionId, address, port, false, false);
    } catch (const Poco::Exception& e) {
        if (isUdpPeerGone(e.code())) {
            debug("port unreachable");
            return portResult(sessionId, address, port, true, false);
        }
        if (e.code() == EMSGSIZE) {
            debug("emsgsize");
            return portResult(sessionId, address, port, true, true);
        }
        debug("other exception " + std::to_string(winsockErrorCode(e.code())));
        return portResult(sessionId, address, port, false, false);
    }
}

// One `port_scan` in progress: the probes run one after another, each
// started by the end of the one before.
struct PortScanRun {
    int sessionId;
    NmapPortScan scan;
    NmapPortScanResult result;
    int index;
    PromisePtr promise;
};

void record(PortScanRun& run, const MessagePtr& probe) {
    const NmapPortResult& answer = probe->v1().nmap().port_result();
    if (answer.open()) run.result.add_ports(run.scan.ports(run.index));
}

void finish(PortScanRun& run) {
    auto message = newMessage(run.sessionId);
    *message->protocol.mutable_v1()->mutable_nmap()->mutable_port_scan_result() = run.result;
    run.promise->complete(std::move(message));
}

void scanFrom(const std::shared_ptr<PortScanRun>& run) {
    // Probes answered at once (a refused connect) are taken in this loop,
    // so a long list of closed ports never nests continuations.
    for (; run->index < run->scan.ports_size(); ++run->index) {
        int port = run->scan.ports(run->index);
        if (!PortProbes::portInRange(port)) {
            log(kLogWarning, "port scan of " + toString(run->scan.address()) + ": port " + std::to_string(port) +
                              " is out of range; not probed");
            continue;
        }
        std::shared_ptr<Future> probe = PortProbes::portOneTcp(run->sessionId, run->scan.address(), port);
        if (probe->state() == Future::SUCCEEDED) {
            record(*run, probe->peek());
            continue;
        }
        probe->onSuccess([run](MessagePtr answer) {
            record(*run, answer);
            ++run->index;
            scanFrom(run);
        });
        probe->onFailure([run](MessagePtr) { finish(*run); });
        return;
    }
    finish(*run);
}

}  // namespace

std::shared_ptr<Future> PortProbes::portOneTcp(int sessionId, InetAddr const& address, int port) {
    if (!portInRange(port)) return Future::success(portResult(sessionId, address, port, false, false));
    auto socket = std::make_shared<Poco::Net::StreamSocket>();
    try {
        socket->connectNB(Poco::Net::SocketAddress(toIPAddress(address), static_cast<uint16_t>(port)));
    } catch (const Poco::Exception& e) {
        // A connection refused before any wait still is a verdict: closed.
        return Future::success(portResult(sessionId, address, port, refused(e), false));
    }
    int timeout = getConfigInt("ScanService.tcp-port-timeout");
    return continueWith(
        awaitReady(socket, kReadWriteException, timeout),
        [sessionId, address, port, socket](MessagePtr wait) {
            bool open = anyReady(wait) && socket->impl()->socketError() == 0;
            return Future::success(portResult(sessionId, address, port, true, open));
        },
        waitFailed(sessionId, address, port));
}

std::shared_ptr<Future> PortProbes::portOneUdp(int sessionId, InetAddr const& address, int port, int retries) {
    if (!portInRange(port)) return Future::success(portResult(sessionId, address, port, false, false));
    auto socket = std::make_shared<Poco::Net::DatagramSocket>();
    try {
        socket->connect(Poco::Net::SocketAddress(toIPAddress(address), static_cast<uint16_t>(port)));
        socket->setBlocking(false);
        const std::string& payload = udpProbePayload(port);
        socket->sendBytes(payload.data(), static_cast<int>(payload.size()));
    } catch (const Poco::Exception&) {
        return Future::success(portResult(sessionId, address, port, false, false));
    }
    int timeout = getConfigInt("ScanService.udp-port-timeout");
    return continueWith(
        awaitReady(socket, PollEngine::READ, timeout),
        [sessionId, address, port, retries, socket](MessagePtr wait) {
            if (anyReady(wait)) return Future::success(udpVerdict(sessionId, address, port, *socket));
            debug("timeout " + std::to_string(retries));
            if (retries > 0) return portOneUdp(sessionId, address, port, retries - 1);
            return Future::success(portResult(sessionId, address, port, true, false));
        },
        waitFailed(sessionId, address, port));
}

std::shared_ptr<Future> PortProbes::portOpen(int sessionId, InetAddr const& address) {
    int port = address.port();
    if (!portInRange(port)) {
        log(kLogWarning, "port probe of " + toString(address) + ": port out of range; not probed");
        return Future::success(portResult(sessionId, address, port, false, false));
    }
    return continueWith(
        portOneTcp(sessionId, address, port),
        [sessionId, address, port](MessagePtr tcp) {
            if (tcp->v1().nmap().port_result().open()) return Future::success(std::move(tcp));
            return portOneUdp(sessionId, address, port, getConfigInt("ScanService.udp-port-retries"));
        },
        waitFailed(sessionId, address, port));
}

std::shared_ptr<Future> PortProbes::portMany(int sessionId, NmapPortScan const& scan, NmapPortScanResult const& result,
                                             int index) {
    PromisePtr promise = Promise::makePromise(-1);
    scanFrom(std::make_shared<PortScanRun>(PortScanRun{sessionId, scan, result, index, promise}));
    return promise;
}
