#include "agentlib/terminal/SshLoginDeadline.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "agentlib/net/SocketUtils.h"

SshLoginDeadline::SshLoginDeadline(int timeoutMs)
    : m_end(std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0))),
      m_timeoutMs(timeoutMs) {}

int64_t SshLoginDeadline::leftMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(m_end - std::chrono::steady_clock::now()).count();
}

bool SshLoginDeadline::waitSocket(LIBSSH2_SESSION* session, int fd) const {
    const int directions = libssh2_session_block_directions(session);
    short events = 0;
    if (directions & LIBSSH2_SESSION_BLOCK_INBOUND) events |= POLLIN;
    if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) events |= POLLOUT;
    if (events == 0) events = POLLIN;
    const auto end = m_end;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // An error or hang-up shows as an event too: the next try reads it.
    SocketUtils::pollOnce(fd, events, left);
    return !passed();
}

int SshLoginDeadline::run(LIBSSH2_SESSION* session, int fd, const std::function<int()>& call) const {
    while (true) {
        if (passed()) return LIBSSH2_ERROR_TIMEOUT;
        const int result = call();
        if (result != LIBSSH2_ERROR_EAGAIN) return result;
        if (!waitSocket(session, fd)) return LIBSSH2_ERROR_TIMEOUT;
    }
}

char* SshLoginDeadline::runForText(LIBSSH2_SESSION* session, int fd, const std::function<char*()>& call) const {
    while (!passed()) {
        char* text = call();
        if (text || libssh2_session_last_errno(session) != LIBSSH2_ERROR_EAGAIN) return text;
        if (!waitSocket(session, fd)) break;
    }
    return nullptr;
}

ssize_t SshVersionGuard::receive(int fd, void* buffer, size_t length, int flags) {
    const ssize_t got = ::recv(fd, buffer, length, flags);
    if (got < 0) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    if (m_seen) return got;
    scan(static_cast<const char*>(buffer), static_cast<size_t>(got));
    if (!m_seen && m_before > kMaxBytesBeforeVersion) {
        m_exceeded = true;
        return -ECONNABORTED;
    }
    return got;
}

void SshVersionGuard::scan(const char* bytes, size_t count) {
    static constexpr char kVersionStart[] = "SSH-";
    for (size_t i = 0; i < count && !m_seen; ++i) {
        ++m_before;
        const char byte = bytes[i];
        if (byte == '\n') {
            m_matched = 0;
        } else if (m_matched != kNoMatch) {
            m_matched = byte == kVersionStart[m_matched] ? m_matched + 1 : kNoMatch;
            m_seen = m_matched == 4;
        }
    }
}
