#include "agentlib/net/SocketUtils.h"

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

void SocketUtils::initWinsock() {}

void SocketUtils::cleanupWinsock() {}
