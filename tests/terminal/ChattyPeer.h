#pragma once
// A hostile TCP peer on 127.0.0.1: it never sends an SSH version line, only
// text lines before one, on every connection, for as long as the peer lives.
// With no pause it floods; with a pause it sends one short line per pause,
// which keeps every single wait of the client short.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "terminal/LoopbackPeerSocket.h"

namespace terminaltest {

class ChattyPeer {
public:
    explicit ChattyPeer(std::chrono::milliseconds pause) : m_pause(pause) {
        m_thread = std::thread([this] { run(); });
    }

    ~ChattyPeer() {
        m_socket.stop();
        m_thread.join();
    }

    int port() const { return m_socket.port; }

private:
    void run() {
        const std::string line = "Welcome, this device talks a lot before it says who it is\r\n";
        const bool flood = m_pause.count() == 0;
        for (;;) {
            std::vector<pollfd> entries = {{m_socket.wake[0], POLLIN, 0}, {m_socket.listener, POLLIN, 0}};
            if (flood) {
                for (int fd : m_socket.open) entries.push_back({fd, POLLOUT, 0});
            }
            if (::poll(entries.data(), entries.size(), flood ? -1 : static_cast<int>(m_pause.count())) < 0) continue;
            if (entries[0].revents) return;
            if (entries[1].revents) {
                const int fd = ::accept4(m_socket.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) m_socket.open.push_back(fd);
            }
            std::vector<int> still;
            for (size_t i = 0; i < m_socket.open.size(); ++i) {
                const bool ready = !flood || (i + 2 < entries.size() && (entries[i + 2].revents & POLLOUT) != 0);
                const ssize_t sent = ready ? ::send(m_socket.open[i], line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) : 0;
                if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    // The client gave up on this connection.
                    ::close(m_socket.open[i]);
                } else {
                    still.push_back(m_socket.open[i]);
                }
            }
            m_socket.open = std::move(still);
        }
    }

    std::chrono::milliseconds m_pause;
    LoopbackPeerSocket m_socket{SOCK_NONBLOCK};
    std::thread m_thread;
};

}  // namespace terminaltest
