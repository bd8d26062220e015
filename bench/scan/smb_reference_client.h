#pragma once
// The reference for the SMB probe's latency: the same three requests, built
// by the same SmbDiscovery state, over a plain blocking socket on the calling
// thread (length and message in one write, no Nagle, a 5 s deadline per
// read). What it takes is what smbd itself costs per connection on this
// machine; the probe's figures are judged against it, alternating.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "agentlib/scan/SmbDiscovery.h"
#include "agentlib/scan/SmbPacketBuilder.h"

class SmbReferenceClient {
public:
    // One whole exchange with 127.0.0.1:445; true when both responses came
    // and the session setup named the server's operating system.
    static bool exchange(int deadlineMs = 5000) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(445);
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        SmbDiscovery state;
        std::vector<uint8_t> response;
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 &&
                  send(fd, state.negotiateRequest()) && receive(fd, deadlineMs, response);
        if (ok) {
            state.parseNegotiateResponse(response.data() + 4, response.size() - 4);
            ok = send(fd, state.sessionSetupRequest()) && receive(fd, deadlineMs, response);
        }
        if (ok) {
            state.parseSessionSetupResponse(response.data() + 4, response.size() - 4);
            ok = !state.nativeOs().empty() && send(fd, state.logoffRequest());
        }
        close(fd);
        return ok;
    }

private:
    static bool send(int fd, const std::vector<uint8_t>& message) {
        std::vector<uint8_t> framed = SmbPacketBuilder::framingLength(message.size());
        framed.insert(framed.end(), message.begin(), message.end());
        return ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(framed.size());
    }

    // One response as one read, as the probe reads it.
    static bool receive(int fd, int deadlineMs, std::vector<uint8_t>& response) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, deadlineMs) != 1) return false;
        response.resize(1024);
        ssize_t got = recv(fd, response.data(), response.size(), 0);
        if (got < 4) return false;
        response.resize(static_cast<size_t>(got));
        return true;
    }
};
