#pragma once
// One deadline over an SSH login: the TCP connect, the handshake and every
// authentication method together. During the login libssh2 runs
// non-blocking and each wait for the device's socket takes only what is left
// of the deadline: libssh2's own time-out bounds one wait at a time, so a
// device that keeps sending (lines before its version line, a trickle) would
// otherwise hold the login, and the thread it runs on, for as long as it
// likes.
//
// The version guard caps what a device may send before its SSH version
// line: lines there are allowed, an endless stream of them is not.

#include <libssh2.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

class SshLoginDeadline {
public:
    explicit SshLoginDeadline(int timeoutMs);

    int64_t leftMs() const;
    bool passed() const { return leftMs() <= 0; }
    int timeoutMs() const { return m_timeoutMs; }

    // Calls the non-blocking libssh2 `call` until it answers something other
    // than LIBSSH2_ERROR_EAGAIN, waiting for the socket `fd` between tries;
    // LIBSSH2_ERROR_TIMEOUT once the deadline has passed.
    int run(LIBSSH2_SESSION* session, int fd, const std::function<int()>& call) const;
    // The same for a call that answers a pointer, null with EAGAIN as the
    // session's last error while it waits; null also when the deadline passed.
    char* runForText(LIBSSH2_SESSION* session, int fd, const std::function<char*()>& call) const;

private:
    // Waits for the directions libssh2 waits on; false when the deadline
    // passed first.
    bool waitSocket(LIBSSH2_SESSION* session, int fd) const;

    std::chrono::steady_clock::time_point m_end;
    int m_timeoutMs;
};

class SshVersionGuard {
public:
    // Far beyond the few lines a device prints before its version line.
    static constexpr size_t kMaxBytesBeforeVersion = 64 * 1024;

    // What libssh2 reads from the device, passed through; once more than
    // the cap came before the version line, an error instead.
    ssize_t receive(int fd, void* buffer, size_t length, int flags);
    // The device sent more than the cap before its version line.
    bool exceeded() const { return m_exceeded; }

private:
    void scan(const char* bytes, size_t count);

    size_t m_before = 0;
    // Characters of "SSH-" matched at the start of the current line;
    // kNoMatch once the line cannot be the version line.
    static constexpr int kNoMatch = -1;
    int m_matched = 0;
    bool m_seen = false;
    bool m_exceeded = false;
};
