#include "agentlib/net/UdpReceiveBatch.h"

#include <algorithm>
#include <cerrno>

UdpReceiveBatch::UdpReceiveBatch(int slots)
    : m_slots(std::max(1, slots)),
      m_buffers(new char[static_cast<size_t>(m_slots) * kDatagramBytes]),
      m_headers(m_slots),
      m_vectors(m_slots),
      m_sources(m_slots) {
    for (int i = 0; i < m_slots; ++i) {
        m_vectors[i].iov_base = m_buffers.get() + static_cast<size_t>(i) * kDatagramBytes;
        m_vectors[i].iov_len = kDatagramBytes;
    }
}

int UdpReceiveBatch::receive(int fd, int wanted) {
    const int count = std::clamp(wanted, 1, m_slots);
    for (int i = 0; i < count; ++i) {
        msghdr& header = m_headers[i].msg_hdr;
        header = msghdr{};
        header.msg_iov = &m_vectors[i];
        header.msg_iovlen = 1;
        header.msg_name = &m_sources[i];
        // Value and result: the previous call left the last source's length.
        header.msg_namelen = sizeof(sockaddr_storage);
        m_headers[i].msg_len = 0;
    }
    int got;
    do {
        got = ::recvmmsg(fd, m_headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    return got < 0 ? -errno : got;
}
