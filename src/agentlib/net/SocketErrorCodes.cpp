#include "agentlib/net/SocketErrorCodes.h"

#include <cerrno>

#include "agentlib/core/SystemError.h"

bool isWouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

bool isConnectionReset(int code) { return code == ECONNRESET || code == EPIPE; }

bool isUdpPeerGone(int code) { return isConnectionReset(code) || code == ECONNREFUSED; }

std::string socketErrorSuffix(int code) { return "(" + systemErrorText(code) + ")"; }

std::string socketFailureText(const std::string& what, int code) {
    return what + " failed with code " + std::to_string(code) + " " + socketErrorSuffix(code);
}
