#pragma once
// The few POSIX socket calls the FTP server core needs, with the Linux rules
// the core relies on: every descriptor is close-on-exec, sends never raise
// SIGPIPE, interrupted calls are retried, and waits use poll (descriptors
// above 1023 are common in this process). A thread that wants another
// thread's blocking wait to end shuts the socket down; only the thread that
// owns a descriptor closes it, so a number is never reused under a waiter.

#include <cstdint>
#include <string>

namespace FtpSocket {

constexpr int kInvalid = -1;

// A TCP/IPv4 socket, or kInvalid with errno set.
int tcp();
// Binds to `address` (network byte order) and `port`; address reuse on request.
bool bindTo(int fd, uint32_t address, uint16_t port, bool reuseAddress);
bool listenOn(int fd, int backlog);
// Accepts one connection; the peer's IPv4 address in network byte order.
int acceptFrom(int fd, uint32_t& peerAddress);
// Waits until `fd` is readable (or hung up): 1 readable, 0 time-out, -1 error.
// A negative `timeoutMs` waits without limit.
int waitReadable(int fd, int timeoutMs);
// The same for two descriptors; `which` tells which one became readable first.
int waitReadable2(int fd1, int fd2, int timeoutMs, int& which);
// Connects with a deadline: true when connected; errno set otherwise
// (ETIMEDOUT when the deadline passed).
bool connectWithin(int fd, uint32_t address, uint16_t port, int timeoutMs);
// Bytes received, 0 at the peer's close, -1 on error.
long receive(int fd, void* buffer, size_t length);
// Sends the whole text unless `timeoutMs` passes first (a negative value
// waits without limit): bytes sent, or -1 when none were. A peer that stops
// reading cannot hold the sending thread past the deadline.
long sendAll(int fd, const void* data, size_t length, int timeoutMs);
bool setBufferSize(int fd, bool receiveBuffer, int bytes);
// Waits `timeoutMs` unless `fd` is shut down or fails first: true when the
// whole time passed. What the peer sends does not end the wait.
bool waitUnlessHungUp(int fd, int timeoutMs);
// Wakes whoever waits on `fd`; the descriptor stays open.
void shutdownBoth(int fd);
void closeFd(int& fd);
// Local IPv4 address (network byte order) and port of a socket.
bool localAddress(int fd, uint32_t& address, uint16_t& port);
// Dotted text of an address in network byte order.
std::string addressText(uint32_t address);

}  // namespace FtpSocket

namespace FtpSocket {
// Waits for a connection on `listenFd` while `watchFd` is not shut down:
// 1 a connection waits, 0 time-out, -1 error or `watchFd` hung up.
int waitAcceptable(int listenFd, int watchFd, int timeoutMs);
}  // namespace FtpSocket
