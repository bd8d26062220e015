#pragma once
// A tenant that accepts TCP connections on loopback and never sends a byte:
// it reads what the client sends (a TLS hello, a request) and says nothing.
// The test waits until the client has spoken (or a number of clients have),
// so it knows the client waits for an answer. Each client is read on its
// own thread: one silent exchange never hides another client's.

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
        for (auto& reader : m_readers) reader.join();
    }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    int port() const { return m_listener.address().port(); }
    std::string url(const std::string& scheme) const { return scheme + "://127.0.0.1:" + std::to_string(port()); }

    // Waits until `clients` clients have connected and sent something.
    bool waitUntilSpokenTo(std::chrono::seconds limit = std::chrono::seconds(60), int clients = 1) {
        std::unique_lock<std::mutex> held(m_lock);
        return m_changed.wait_for(held, limit, [this, clients] { return m_spoken >= clients; });
    }

    // The connections accepted so far.
    int clients() {
        std::lock_guard<std::mutex> held(m_lock);
        return static_cast<int>(m_clients.size());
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
            std::lock_guard<std::mutex> held(m_lock);
            if (m_stopping) return;
            m_clients.push_back(client);
            m_readers.emplace_back([this, client]() mutable { read(client); });
        }
    }
    // Reads until the client goes; counts it once when it first spoke.
    void read(Poco::Net::StreamSocket& client) {
        char buffer[4096];
        bool spoke = false;
        for (;;) {
            int n = 0;
            try {
                n = client.receiveBytes(buffer, sizeof buffer);
            } catch (const Poco::Exception&) {
                n = 0;
            }
            if (n <= 0) return;
            if (spoke) continue;
            spoke = true;
            std::lock_guard<std::mutex> held(m_lock);
            ++m_spoken;
            m_changed.notify_all();
        }
    }

    Poco::Net::ServerSocket m_listener;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Poco::Net::StreamSocket> m_clients;
    std::vector<std::thread> m_readers;
    int m_spoken = 0;
};
