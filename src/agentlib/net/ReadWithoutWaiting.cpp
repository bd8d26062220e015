#include "agentlib/net/ReadWithoutWaiting.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

void setNonBlocking(int fd, int on) { ::ioctl(fd, FIONBIO, &on); }

// The most plaintext one TLS record carries.
constexpr int kLargestTlsRecord = 16384;

}  // namespace

ReadWithoutWaiting::ReadWithoutWaiting(Poco::Net::StreamSocket& socket)
    : m_socket(socket),
      m_fd(static_cast<int>(socket.impl()->sockfd())),
      m_secure(dynamic_cast<Poco::Net::SecureStreamSocketImpl*>(socket.impl())),
      m_looksFirst(m_secure == nullptr || SSL_CTX_get_read_ahead(m_secure->context()->sslContext()) == 0) {
    setNonBlocking(m_fd, 1);
    try {
        m_receiveTimeout = m_socket.getReceiveTimeout();
        if (m_receiveTimeout != 0) m_socket.setReceiveTimeout(0);
    } catch (const Poco::Exception&) {
        // A closed socket: the read reports it.
        m_receiveTimeout = 0;
    }
}

ReadWithoutWaiting::~ReadWithoutWaiting() {
    setNonBlocking(m_fd, 0);
    try {
        if (m_receiveTimeout != 0) m_socket.setReceiveTimeout(m_receiveTimeout);
    } catch (const Poco::Exception&) {
        // A socket that failed meanwhile is not read blocking again.
    }
}

bool ReadWithoutWaiting::nothingToRead() const {
    char byte;
    if (::recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) return false;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // What the TLS layer holds decrypted comes from a record it has read
    // whole; a record it has only begun waits for the kernel's next bytes.
    if (m_secure == nullptr) return true;
    try {
        return m_secure->available() == 0;
    } catch (const Poco::Exception&) {
        return false;  // a TLS session already ended: the read says so
    }
}

int ReadWithoutWaiting::read(char* buffer, int length) {
    const bool lookFirst = m_looksFirst && !m_lastReadFull;
    m_lastReadFull = false;
    if (lookFirst && nothingToRead()) return kNothingNow;
    int n = 0;
    try {
        n = m_socket.receiveBytes(buffer, length);
    } catch (const Poco::TimeoutException&) {
        // Poco reports "would block", and a TLS record not yet whole, as a
        // wait that ran out.
        return kNothingNow;
    } catch (const Poco::Net::NetException& error) {
        if (error.code() != EAGAIN && error.code() != EWOULDBLOCK) throw;
        return kNothingNow;
    }
    // A socket Poco knows as non-blocking, plain or TLS ("want read"),
    // answers -1 itself.
    if (n < 0) return kNothingNow;
    // A TLS read returns one record at most: a whole one of the largest size
    // says as much about what follows as a filled buffer does.
    m_lastReadFull = n == length || (m_secure != nullptr && n >= kLargestTlsRecord);
    return n;
}
