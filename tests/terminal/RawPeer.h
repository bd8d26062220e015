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

namespace terminaltest {

class RawPeer {
public:
    RawPeer(std::string greeting, bool closeAfterGreeting)
        : m_greeting(std::move(greeting)), m_close(closeAfterGreeting) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
        if (::pipe(m_wake) != 0) throw std::runtime_error("pipe");
        m_thread = std::thread([this] { run(); });
    }

    ~RawPeer() {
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
        for (;;) {
            pollfd entries[2] = {{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
            if (::poll(entries, 2, -1) < 0) continue;
            if (entries[0].revents) return;
            int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (!m_greeting.empty()) {
                ssize_t ignored = ::send(fd, m_greeting.data(), m_greeting.size(), MSG_NOSIGNAL);
                (void)ignored;
            }
            if (m_close) {
                ::close(fd);
            } else {
                m_open.push_back(fd);
            }
        }
    }

    std::string m_greeting;
    bool m_close;
    int m_listener = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::vector<int> m_open;
};

}  // namespace terminaltest
