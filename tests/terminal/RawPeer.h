#pragma once
// A TCP peer on 127.0.0.1 that is no SSH server: it writes fixed bytes to
// each connection (a garbage banner), then closes it or keeps it open
// without a word (a device that accepts and never speaks) until the peer
// ends.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "terminal/LoopbackPeerSocket.h"

namespace terminaltest {

class RawPeer {
public:
    RawPeer(std::string greeting, bool closeAfterGreeting)
        : m_greeting(std::move(greeting)), m_close(closeAfterGreeting) {
        m_thread = std::thread([this] { run(); });
    }

    ~RawPeer() {
        m_socket.stop();
        m_thread.join();
    }

    int port() const { return m_socket.port; }

private:
    void run() {
        for (;;) {
            pollfd entries[2] = {{m_socket.wake[0], POLLIN, 0}, {m_socket.listener, POLLIN, 0}};
            if (::poll(entries, 2, -1) < 0) continue;
            if (entries[0].revents) return;
            int fd = ::accept4(m_socket.listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (!m_greeting.empty()) {
                ssize_t ignored = ::send(fd, m_greeting.data(), m_greeting.size(), MSG_NOSIGNAL);
                (void)ignored;
            }
            if (m_close) {
                ::close(fd);
            } else {
                m_socket.open.push_back(fd);
            }
        }
    }

    std::string m_greeting;
    bool m_close;
    LoopbackPeerSocket m_socket{0};
    std::thread m_thread;
};

}  // namespace terminaltest
