#include "agentlib/ftp/FtpSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace FtpSocket {

namespace {

sockaddr_in ipv4(uint32_t address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(port);
    return sa;
}

}  // namespace

int tcp() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

bool bindTo(int fd, uint32_t address, uint16_t port, bool reuseAddress) {
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    if (reuseAddress) {
        int on = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return false;
    }
    sockaddr_in sa = ipv4(address, port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool listenOn(int fd, int backlog) {
    return ::listen(fd, backlog) == 0;
}

int acceptFrom(int fd, uint32_t& peerAddress) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int accepted;
    do {
        accepted = ::accept4(fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    peerAddress = accepted >= 0 && sa.sin_family == AF_INET ? sa.sin_addr.s_addr : 0;
    return accepted;
}

int waitReadable(int fd, int timeoutMs) {
    int which = 0;
    return waitReadable2(fd, kInvalid, timeoutMs, which);
}

int waitReadable2(int fd1, int fd2, int timeoutMs, int& which) {
    pollfd fds[2] = {{fd1, POLLIN, 0}, {fd2, POLLIN, 0}};
    const nfds_t count = fd2 >= 0 ? 2 : 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int wait = timeoutMs;
        if (timeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        int rc = ::poll(fds, count, wait);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return rc;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents & POLLNVAL) {
                errno = EBADF;
                return -1;
            }
            if (fds[i].revents != 0) {
                which = static_cast<int>(i);
                return 1;
            }
        }
    }
}

bool connectWithin(int fd, uint32_t address, uint16_t port, int timeoutMs) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    sockaddr_in sa = ipv4(address, port);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) return false;
    if (rc != 0) {
        pollfd p{fd, POLLOUT, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            int n = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) {
                errno = ETIMEDOUT;
                return false;
            }
            break;
        }
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
        if (error != 0) {
            errno = error;
            return false;
        }
    }
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

long receive(int fd, void* buffer, size_t length) {
    ssize_t n;
    do {
        n = ::recv(fd, buffer, length, 0);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

long sendAll(int fd, const void* data, size_t length, int timeoutMs) {
    const char* p = static_cast<const char*>(data);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    size_t sent = 0;
    while (sent < length) {
        ssize_t n = ::send(fd, p + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int wait = -1;
            if (timeoutMs >= 0) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    errno = ETIMEDOUT;
                    break;
                }
                wait = static_cast<int>(left.count());
            }
            pollfd out{fd, POLLOUT, 0};
            if (::poll(&out, 1, wait) < 0 && errno != EINTR) break;
            continue;
        }
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    return sent > 0 ? static_cast<long>(sent) : -1;
}

bool waitUnlessHungUp(int fd, int timeoutMs) {
    // No events asked: only a shutdown or an error ends the wait early.
    pollfd p{fd, 0, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0) return true;
        return false;
    }
}

bool setBufferSize(int fd, bool receiveBuffer, int bytes) {
    return ::setsockopt(fd, SOL_SOCKET, receiveBuffer ? SO_RCVBUF : SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

void shutdownBoth(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = kInvalid;
    }
}

bool localAddress(int fd, uint32_t& address, uint16_t& port) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) return false;
    address = sa.sin_addr.s_addr;
    port = ntohs(sa.sin_port);
    return true;
}

std::string addressText(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

}  // namespace FtpSocket

namespace FtpSocket {

int waitAcceptable(int listenFd, int watchFd, int timeoutMs) {
    // No events asked of the watched socket: only its hang-up (our own
    // shutdown) or an error wakes the wait, not the commands it receives.
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {watchFd, 0, 0}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        int rc = ::poll(fds, watchFd >= 0 ? 2 : 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return rc;
        if (watchFd >= 0 && fds[1].revents != 0) {
            errno = ECONNABORTED;
            return -1;
        }
        if (fds[0].revents & (POLLERR | POLLNVAL)) {
            errno = fds[0].revents & POLLNVAL ? EBADF : ECONNABORTED;
            return -1;
        }
        return 1;
    }
}

}  // namespace FtpSocket
