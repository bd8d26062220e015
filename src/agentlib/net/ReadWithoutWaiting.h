#pragma once
// Reading a connected stream socket, plain or TLS, without waiting for the
// peer: a read takes what the connection holds at the moment, and an owner
// that finds nothing asks the select actor to say when more comes. For TLS,
// "nothing" includes the first part of a record whose rest is still on its
// way: the TLS layer keeps that part and a later read goes on from it, so a
// peer that sends a byte at a time holds no thread.
//
// The descriptor is non-blocking only while the object lives: writes made
// outside it go out whole on a blocking socket. Poco's own flags stay as they
// are; its TLS layer, on a socket it takes for blocking, waits for the rest
// of a record in a poll of the receive time-out, which is therefore 0 while
// the object lives and set back afterwards.
//
// A read that would find nothing is not made: the first read and each one
// after a short read first peek at the kernel's queue, and with nothing there
// (and, for TLS, nothing decrypted and unread) say so at once. Poco reports
// such a read as a time-out exception, and its TLS layer polls the socket
// first through a poll set of its own (four system calls); an owner that
// empties the socket after every readable report would pay that each time.
// The first read looks too: an owner also reads without a readable report in
// between, e.g. for the next frame once it has cut the last whole one.
//
// One thread at a time: the owner serialises every use of the socket.

#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

namespace Poco::Net {
class SecureStreamSocketImpl;
}

class ReadWithoutWaiting {
public:
    // A read that found nothing to take now.
    static constexpr int kNothingNow = -1;

    explicit ReadWithoutWaiting(Poco::Net::StreamSocket& socket);
    ~ReadWithoutWaiting();
    ReadWithoutWaiting(const ReadWithoutWaiting&) = delete;
    ReadWithoutWaiting& operator=(const ReadWithoutWaiting&) = delete;

    // At most `length` bytes: how many were read, 0 at the end of the
    // stream, or kNothingNow. A failed read throws as Poco's reads do.
    int read(char* buffer, int length);

private:
    // True when the kernel holds nothing for the socket and the TLS layer
    // nothing decrypted: a read would only find that out. An end of stream
    // or an error is left to the read, which reports it.
    bool nothingToRead() const;

    Poco::Net::StreamSocket& m_socket;
    int m_fd;
    // Poco's TLS layer over the socket, or null for a plain one.
    Poco::Net::SecureStreamSocketImpl* m_secure;
    // Whether reads look at the kernel's queue first. Not over a TLS context
    // that reads ahead: its layer may hold whole records the kernel no longer
    // shows, which only a read finds.
    bool m_looksFirst;
    // Whether the last read filled its buffer: more is likely, so the next
    // read goes ahead without a look first.
    bool m_lastReadFull = false;
    // The receive time-out to set back; zero when it was zero already.
    Poco::Timespan m_receiveTimeout;
};
