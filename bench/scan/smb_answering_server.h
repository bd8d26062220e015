#pragma once
// An SMB1 server that answers from memory and forks nothing: it listens on
// 127.0.0.1:445 of the bench's namespace and serves every connection from one
// polling thread with the same Negotiate and Session Setup answers a
// Windows 7 host gives, then reads until the client closes. It shows the
// probe's own cost, which smbd's fork per connection hides.

#include <poll.h>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../../tests/scan/SmbResponses.h"

class SmbAnsweringServer {
public:
    SmbAnsweringServer() {
        SessionSetupReply setup;
        setup.uid = 0x0077;
        m_answers = {framed(negotiateResponse(NegotiateReply())), framed(sessionSetupResponse(setup))};
        // A burst of 100 probes must not wait for SYN retransmissions.
        m_listener.bind(Poco::Net::SocketAddress("127.0.0.1", 445), false, false);
        m_listener.listen(256);
        m_thread = std::thread([this] { serve(); });
    }

    ~SmbAnsweringServer() {
        m_stop = true;
        m_thread.join();
    }

private:
    struct Connection {
        Poco::Net::StreamSocket socket;
        Bytes pending;
        size_t answered = 0;
    };

    // One thread polls the listener and every connection, so the bench's
    // thread count shows only the collector's threads.
    void serve() {
        std::vector<Connection> connections;
        while (!m_stop) {
            std::vector<pollfd> wanted{{m_listener.impl()->sockfd(), POLLIN, 0}};
            for (Connection& c : connections) wanted.push_back({c.socket.impl()->sockfd(), POLLIN, 0});
            if (::poll(wanted.data(), wanted.size(), 20) <= 0) continue;
            if (wanted[0].revents) {
                Connection fresh{m_listener.acceptConnection(), {}, 0};
                fresh.socket.setNoDelay(true);
                connections.push_back(std::move(fresh));
            }
            std::vector<Connection> open;
            for (size_t i = 1; i < wanted.size(); ++i) {
                Connection& c = connections[i - 1];
                if (!wanted[i].revents || readFrom(c)) open.push_back(std::move(c));
            }
            for (size_t i = wanted.size() - 1; i < connections.size(); ++i) open.push_back(std::move(connections[i]));
            connections = std::move(open);
        }
    }

    // Reads what arrived and answers each whole request; false once closed.
    bool readFrom(Connection& c) {
        uint8_t chunk[4096];
        int n = 0;
        try {
            n = c.socket.receiveBytes(chunk, sizeof chunk);
        } catch (const Poco::Exception&) {
            return false;
        }
        if (n <= 0) return false;
        c.pending.insert(c.pending.end(), chunk, chunk + n);
        while (c.pending.size() >= 4) {
            size_t size = (size_t{c.pending[1]} << 16) | (size_t{c.pending[2]} << 8) | c.pending[3];
            if (c.pending.size() < 4 + size) break;
            c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<long>(4 + size));
            if (c.answered < m_answers.size()) {
                const Bytes& answer = m_answers[c.answered++];
                c.socket.sendBytes(answer.data(), static_cast<int>(answer.size()));
            }
        }
        return true;
    }

    std::vector<Bytes> m_answers;
    Poco::Net::ServerSocket m_listener;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
