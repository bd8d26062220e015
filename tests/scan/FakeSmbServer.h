#pragma once
// A scripted SMB server for what Samba never sends: it listens on
// 127.0.0.1:445 of the test's private namespace, takes one connection, and
// for each framed request it reads plays the next step of its script
// (answer with given bytes, stay silent, or close). It records every request
// it reads, also those after the script ran out, until it is destroyed.

#include <poll.h>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "actor/ActorTestSupport.h"
#include "scan/SmbResponses.h"

class FakeSmbServer {
public:
    struct Step {
        enum Kind { Answer, Silent, Close } kind;
        Bytes bytes;
    };
    static Step answer(const Bytes& message) { return Step{Step::Answer, framed(message)}; }
    static Step raw(const Bytes& bytes) { return Step{Step::Answer, bytes}; }
    static Step silent() { return Step{Step::Silent, {}}; }
    static Step close() { return Step{Step::Close, {}}; }

    explicit FakeSmbServer(std::vector<Step> steps)
        : m_steps(std::move(steps)) {
        m_listener.bind(Poco::Net::SocketAddress("127.0.0.1", 445), false, false);
        m_listener.listen();
        m_thread = std::thread([this] { serve(); });
    }

    ~FakeSmbServer() {
        m_stop = true;
        m_thread.join();
    }

    std::vector<Bytes> requests() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_requests;
    }

    // Waits until `count` requests were read.
    bool waitForRequests(size_t count) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, kHangGuard, [&] { return m_requests.size() >= count; });
    }

private:
    bool readable(int fd) {
        while (!m_stop) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 20) > 0) return true;
        }
        return false;
    }

    bool readExactly(Poco::Net::StreamSocket& socket, uint8_t* out, size_t size) {
        size_t have = 0;
        while (have < size) {
            if (!readable(socket.impl()->sockfd())) return false;
            int n = socket.receiveBytes(out + have, static_cast<int>(size - have));
            if (n <= 0) return false;
            have += static_cast<size_t>(n);
        }
        return true;
    }

    void serve() {
        if (!readable(m_listener.impl()->sockfd())) return;
        Poco::Net::StreamSocket connection = m_listener.acceptConnection();
        size_t step = 0;
        try {
            for (;;) {
                uint8_t length[4];
                if (!readExactly(connection, length, 4)) return;
                size_t size = (size_t{length[1]} << 16) | (size_t{length[2]} << 8) | length[3];
                Bytes request(size);
                if (!readExactly(connection, request.data(), size)) return;
                {
                    std::lock_guard<std::mutex> guard(m_lock);
                    m_requests.push_back(std::move(request));
                    m_changed.notify_all();
                }
                if (step >= m_steps.size()) continue;
                const Step& now = m_steps[step++];
                if (now.kind == Step::Close) return;
                if (now.kind == Step::Answer) connection.sendBytes(now.bytes.data(), static_cast<int>(now.bytes.size()));
            }
        } catch (const Poco::Exception&) {
        }
    }

    std::vector<Step> m_steps;
    Poco::Net::ServerSocket m_listener;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Bytes> m_requests;
    std::thread m_thread;
};
