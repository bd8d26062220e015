#pragma once
// Datagrams read from a UDP socket with one system call (recvmmsg), each into
// a buffer of its own that lives as long as the batch. A read pass of the
// port listener takes what its window allows in one call instead of one call
// per datagram and a last one that finds the socket empty: on a busy port the
// calls, not the copies, were most of the listener's system time.

#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <vector>

class UdpReceiveBatch {
public:
    // Room for `slots` datagrams of up to 65,536 bytes (at least one). The
    // buffers are not initialised: a page is touched only by the datagrams
    // written to it.
    explicit UdpReceiveBatch(int slots);

    int slots() const { return m_slots; }

    // Reads at most `wanted` datagrams (at least one; cut to the slots) from
    // the socket `fd` without waiting. Returns how many were read, or -errno
    // when the first read failed (EAGAIN: none waiting); an error after the
    // first datagram is left for the next call, as the kernel keeps it. A
    // return below `wanted` means the socket was empty then.
    int receive(int fd, int wanted);

    // Datagram i of the last receive: its bytes, length and source.
    const char* data(int i) const { return m_buffers.get() + static_cast<size_t>(i) * kDatagramBytes; }
    size_t length(int i) const { return m_headers[i].msg_len; }
    const sockaddr_storage& source(int i) const { return m_sources[i]; }

    static constexpr size_t kDatagramBytes = 65536;

private:
    int m_slots;
    std::unique_ptr<char[]> m_buffers;
    std::vector<mmsghdr> m_headers;
    std::vector<iovec> m_vectors;
    std::vector<sockaddr_storage> m_sources;
};
