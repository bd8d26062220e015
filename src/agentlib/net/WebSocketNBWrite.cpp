// The writing half of a connected WebSocketNB that never waits: frames are
// built and masked here, queued, and written as far as the connection takes
// them, so that the owner holds the connection only for the moment of each
// write and the reader gets its turn in between.

#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <Poco/Net/WebSocket.h>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "agentlib/net/WebSocketNB.h"

namespace Poco::Net {

namespace {

// One TLS record's worth: a write that could not finish is retried with the
// same bytes, and a short one keeps the reader's waits short.
constexpr std::size_t kWriteChunk = 16 * 1024;

// The descriptor is non-blocking only while a write runs; Poco's own flag
// stays as it is, and a TLS write that finds the socket full returns with a
// time-out at once (the socket's send time-out is 0 after the handshake).
class NonBlockingWrite {
public:
    explicit NonBlockingWrite(int fd) : m_fd(fd) { set(1); }
    ~NonBlockingWrite() { set(0); }
    NonBlockingWrite(const NonBlockingWrite&) = delete;
    NonBlockingWrite& operator=(const NonBlockingWrite&) = delete;

private:
    void set(int on) const { ::ioctl(m_fd, FIONBIO, &on); }
    int m_fd;
};

} // namespace

int WebSocketNB::rawDescriptor() const {
    if (!m_raw.impl() || !m_raw.impl()->initialized()) return -1;
    return static_cast<int>(m_raw.impl()->sockfd());
}

void WebSocketNB::queueFrame(const void* buffer, std::size_t length, int flags) {
    // A client frame (RFC 6455): the caller's first byte, the masked length,
    // a fresh mask key and the masked payload.
    std::string frame;
    frame.reserve(length + 14);
    frame.push_back(static_cast<char>(flags & 0xff));
    if (length < 126) {
        frame.push_back(static_cast<char>(0x80 | length));
    } else if (length <= 0xffff) {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>((length >> 8) & 0xff));
        frame.push_back(static_cast<char>(length & 0xff));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.push_back(static_cast<char>((static_cast<std::uint64_t>(length) >> shift) & 0xff));
        }
    }
    const std::uint32_t key = m_maskKeys();
    const unsigned char mask[4] = {static_cast<unsigned char>(key >> 24), static_cast<unsigned char>(key >> 16),
                                   static_cast<unsigned char>(key >> 8), static_cast<unsigned char>(key)};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    const std::size_t start = frame.size();
    frame.resize(start + length);
    const auto* in = static_cast<const unsigned char*>(buffer);
    auto* out = reinterpret_cast<unsigned char*>(frame.data() + start);
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(in[i] ^ mask[i & 3]);
    m_outBytes += frame.size();
    m_outbox.push_back(std::move(frame));
    ++m_framesQueued;
}

int WebSocketNB::writeNow(const char* data, int length) {
    const int fd = rawDescriptor();
    if (fd < 0) throw WebSocketException("WebSocket write before the handshake", WebSocket::WS_ERR_NO_HANDSHAKE);
    NonBlockingWrite nonBlocking(fd);
    if (dynamic_cast<SecureStreamSocketImpl*>(m_raw.impl()) != nullptr) {
        try {
            const int n = m_raw.sendBytes(data, length);
            return n > 0 ? n : 0;
        } catch (const Poco::TimeoutException&) {
            return 0; // the TLS layer found the socket full: the same bytes again later
        } catch (const NetException& error) {
            if (error.code() == EAGAIN || error.code() == EWOULDBLOCK) return 0;
            throw;
        }
    }
    while (true) {
        const ssize_t n = ::send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        const int code = errno;
        throw NetException(std::strerror(code), code);
    }
}

std::size_t WebSocketNB::writeQueued() {
    while (!m_outbox.empty()) {
        const std::string& head = m_outbox.front();
        const std::size_t chunk = std::min(head.size() - m_outOffset, kWriteChunk);
        const int n = writeNow(head.data() + m_outOffset, static_cast<int>(chunk));
        if (n <= 0) break;
        m_outOffset += static_cast<std::size_t>(n);
        m_outBytes -= static_cast<std::size_t>(n);
        if (m_outOffset == head.size()) {
            m_outbox.pop_front();
            m_outOffset = 0;
            ++m_framesWritten;
        }
    }
    return m_outBytes;
}

} // namespace Poco::Net
