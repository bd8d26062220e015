#pragma once
// A one-connection WebSocket server on 127.0.0.1, plain or TLS (the test
// cloud's shared certificate), that answers any upgrade request with a 101
// and from then on only reads and drops what the client sends. It reports
// the moment the client's end of the TCP connection arrives, which the test
// cloud, closing at the client's close frame, cannot tell apart.

#include <Poco/Net/Context.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "agentlib/net/WebSocketNB.h"
#include "cloudsim/lib/TestCertificates.h"

class UpgradeOnlyPeer {
public:
    explicit UpgradeOnlyPeer(bool tls) : m_tls(tls) {
        const Poco::Net::SocketAddress any("127.0.0.1", 0);
        if (tls) {
            auto material = cloudsim::TestCertificates::shared();
            Poco::Net::Context::Ptr context =
                new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, material->server().keyFile,
                                       material->server().certFile, "", Poco::Net::Context::VERIFY_NONE);
            m_listener = std::make_unique<Poco::Net::SecureServerSocket>(context);
        } else {
            m_listener = std::make_unique<Poco::Net::ServerSocket>();
        }
        m_listener->bind(any, false);  // no address reuse
        m_listener->listen(8);
        m_upgraded = m_upgradedPromise.get_future();
        m_ended = m_endedPromise.get_future();
        m_thread = std::thread([this] { serve(); });
    }
    ~UpgradeOnlyPeer() {
        m_stop = true;
        m_thread.join();
    }

    std::string baseUrl() const {
        return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_listener->address().port());
    }
    // The 101 went out.
    bool waitForUpgrade(std::chrono::milliseconds limit) {
        return m_upgraded.wait_for(limit) == std::future_status::ready;
    }
    // The client's end arrived (a read gave 0 bytes or failed).
    bool waitForEnd(std::chrono::milliseconds limit) { return m_ended.wait_for(limit) == std::future_status::ready; }

private:
    static constexpr long kPollUs = 20000;

    bool readable(Poco::Net::Socket& socket) {
        while (!m_stop) {
            if (socket.poll(Poco::Timespan(0, kPollUs), Poco::Net::Socket::SELECT_READ)) return true;
        }
        return false;
    }

    void serve() {
        if (!readable(*m_listener)) return;
        Poco::Net::StreamSocket client;
        try {
            client = m_listener->acceptConnection();
            if (m_tls) Poco::Net::SecureStreamSocket(client).completeHandshake();
            client.setReceiveTimeout(Poco::Timespan(10, 0));
            std::string head;
            char byte = 0;
            while (head.find("\r\n\r\n") == std::string::npos && client.receiveBytes(&byte, 1) == 1) head += byte;
            const std::string marker = "Sec-WebSocket-Key: ";
            const size_t at = head.find(marker);
            if (at == std::string::npos) return;
            const std::string key = head.substr(at + marker.size(), head.find("\r\n", at) - at - marker.size());
            const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                                       "Upgrade: websocket\r\nSec-WebSocket-Accept: " +
                                       Poco::Net::WebSocketNB::computeAccept(key) + "\r\n\r\n";
            client.sendBytes(answer.data(), static_cast<int>(answer.size()));
        } catch (const Poco::Exception&) {
            return;
        }
        m_upgradedPromise.set_value();
        char buffer[4096];
        while (readable(client)) {
            try {
                if (client.receiveBytes(buffer, sizeof(buffer)) <= 0) break;
            } catch (const Poco::Exception&) {
                break;  // a reset, or a TLS stream cut without close_notify: an end all the same
            }
        }
        if (!m_stop) m_endedPromise.set_value();
    }

    bool m_tls;
    std::unique_ptr<Poco::Net::ServerSocket> m_listener;
    std::promise<void> m_upgradedPromise;
    std::promise<void> m_endedPromise;
    std::future<void> m_upgraded;
    std::future<void> m_ended;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
