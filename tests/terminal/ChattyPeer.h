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

namespace terminaltest {

class ChattyPeer {
public:
    explicit ChattyPeer(std::chrono::milliseconds pause) : m_pause(pause) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 16) != 0) {
            throw std::runtime_error("listen");
        }
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        if (::pipe2(m_wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        m_thread = std::thread([this] { run(); });
    }

    ~ChattyPeer() {
        char byte = 1;
        ssize_t ignored = ::write(m_wake[1], &byte, 1);
        (void)ignored;
        m_thread.join();
        for (int fd : m_open) ::close(fd);
        ::close(m_listener);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

    int port() const { return m_port; }

private:
    void run() {
        const std::string line = "Welcome, this device talks a lot before it says who it is\r\n";
        const bool flood = m_pause.count() == 0;
        for (;;) {
            std::vector<pollfd> entries = {{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
            if (flood) {
                for (int fd : m_open) entries.push_back({fd, POLLOUT, 0});
            }
            if (::poll(entries.data(), entries.size(), flood ? -1 : static_cast<int>(m_pause.count())) < 0) continue;
            if (entries[0].revents) return;
            if (entries[1].revents) {
                const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) m_open.push_back(fd);
            }
            std::vector<int> still;
            for (size_t i = 0; i < m_open.size(); ++i) {
                const bool ready = !flood || (i + 2 < entries.size() && (entries[i + 2].revents & POLLOUT) != 0);
                const ssize_t sent = ready ? ::send(m_open[i], line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) : 0;
                if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    // The client gave up on this connection.
                    ::close(m_open[i]);
                } else {
                    still.push_back(m_open[i]);
                }
            }
            m_open = std::move(still);
        }
    }

    std::chrono::milliseconds m_pause;
    int m_listener = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::vector<int> m_open;
};

}  // namespace terminaltest
