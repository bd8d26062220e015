#include "agentlib/scan/WinsockErrorCode.h"

#include <cerrno>

int winsockErrorCode(int errnoCode) {
    switch (errnoCode) {
        case ENETUNREACH: return 10051;
        case EHOSTUNREACH: return 10065;
        case EACCES:
        case EPERM: return kWsaEAccess;
        case ENOBUFS: return 10055;
        case EINVAL: return kWsaEInvalid;
        case EAFNOSUPPORT: return 10047;
        case EMSGSIZE: return 10040;
        case ECONNREFUSED: return 10061;
        case ECONNRESET:
        case EPIPE: return 10054;
        case ETIMEDOUT: return 10060;
        case EWOULDBLOCK: return 10035;
        case EADDRINUSE: return 10048;
        case EADDRNOTAVAIL: return 10049;
        default: return errnoCode;
    }
}
