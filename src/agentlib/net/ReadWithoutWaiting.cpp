#include "agentlib/net/ReadWithoutWaiting.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace {

void setNonBlocking(int fd, int on) { ::ioctl(fd, FIONBIO, &on); }

}  // namespace

ReadWithoutWaiting::ReadWithoutWaiting(Poco::Net::StreamSocket& socket)
    : m_socket(socket), m_fd(static_cast<int>(socket.impl()->sockfd())) {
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

int ReadWithoutWaiting::read(char* buffer, int length) {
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
    return n < 0 ? kNothingNow : n;
}
