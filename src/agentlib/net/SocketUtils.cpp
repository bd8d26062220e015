#include "agentlib/net/SocketUtils.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "agentlib/core/Log.h"
#include "agentlib/net/SocketErrorCodes.h"

void SocketUtils::makeWakeupSocketPair(int& client, int& server) {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd == -1) {
        int code = errno;
        if (logLevel() >= 3) {
            log(3, socketFailureText("eventfd", code));
        }
        std::abort();
    }
    client = fd;
    server = fd;
}

short SocketUtils::pollOnce(int fd, short events, std::chrono::microseconds wait) {
    pollfd entry{fd, events, 0};
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    const timespec limit{static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
    if (::ppoll(&entry, 1, &limit, nullptr) != 1) return 0;
    return entry.revents;
}

void SocketUtils::initWinsock() {}

void SocketUtils::cleanupWinsock() {}
