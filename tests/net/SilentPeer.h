#pragma once
// A tenant that accepts TCP connections on loopback and never sends a byte:
// it reads what the client sends (a TLS hello, a request) and says nothing.
// The test waits until the client has spoken, so it knows the client waits
// for an answer.

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackListener.h"

class SilentPeer {
public:
    SilentPeer() : m_listener(loopbackListener()) {
        m_thread = std::thread([this] { serve(); });
    }
    ~SilentPeer() {
        m_stopping = true;
        // Wakes the accept and the read; the sockets close after the join.
        ::shutdown(m_listener.impl()->sockfd(), SHUT_RDWR);
        {
            std::lock_guard<std::mutex> held(m_lock);
            for (auto& client : m_clients) ::shutdown(client.impl()->sockfd(), SHUT_RDWR);
        }
        m_thread.join();
    }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    int port() const { return m_listener.address().port(); }
    std::string url(const std::string& scheme) const { return scheme + "://127.0.0.1:" + std::to_string(port()); }

    // Waits until a client has connected and sent something.
    bool waitUntilSpokenTo(std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> held(m_lock);
        return m_changed.wait_for(held, limit, [this] { return m_spoken; });
    }

private:
    void serve() {
        while (!m_stopping) {
            Poco::Net::StreamSocket client;
            try {
                client = m_listener.acceptConnection();
            } catch (const Poco::Exception&) {
                return;
            }
            {
                std::lock_guard<std::mutex> held(m_lock);
                if (m_stopping) return;
                m_clients.push_back(client);
            }
            // One client at a time: read until it goes.
            char buffer[4096];
            for (;;) {
                int n = 0;
                try {
                    n = client.receiveBytes(buffer, sizeof buffer);
                } catch (const Poco::Exception&) {
                    n = 0;
                }
                if (n <= 0) break;
                std::lock_guard<std::mutex> held(m_lock);
                m_spoken = true;
                m_changed.notify_all();
            }
        }
    }

    Poco::Net::ServerSocket m_listener;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Poco::Net::StreamSocket> m_clients;
    bool m_spoken = false;
};
