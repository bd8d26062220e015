#pragma once
// What the stand-in peers of the terminal tests share: a listening socket on
// 127.0.0.1 at a port of the kernel's choosing, a pipe whose write ends the
// peer's thread, and the connections the peer took, closed with it.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace terminaltest {

class LoopbackPeerSocket {
public:
    // socketFlags: added to SOCK_STREAM | SOCK_CLOEXEC (SOCK_NONBLOCK, say).
    explicit LoopbackPeerSocket(int socketFlags) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | socketFlags, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 16) != 0) {
            throw std::runtime_error("listen");
        }
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    }

    ~LoopbackPeerSocket() {
        for (int fd : open) ::close(fd);
        ::close(listener);
        ::close(wake[0]);
        ::close(wake[1]);
    }

    LoopbackPeerSocket(const LoopbackPeerSocket&) = delete;
    LoopbackPeerSocket& operator=(const LoopbackPeerSocket&) = delete;

    // Makes wake[0] readable: the peer's thread returns when it sees it.
    void stop() {
        char byte = 1;
        ssize_t ignored = ::write(wake[1], &byte, 1);
        (void)ignored;
    }

    int listener = -1;
    int port = 0;
    int wake[2] = {-1, -1};
    std::vector<int> open;  // touched by the peer's thread only
};

}  // namespace terminaltest
