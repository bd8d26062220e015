#include "agentlib/net/PlatformPorts.h"

int platformUdpPort(int port) {
    return port == 10069 ? 69 : port;
}

int platformTcpPort(int port) {
    return port == 10021 ? 21 : port;
}
