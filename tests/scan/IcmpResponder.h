#pragma once
// A user-space ICMP peer for the responder namespace, whose kernel does not
// answer echo. Per target address it answers late, with an error type, from
// the wrong source, with a datagram too short to read, or not at all. It
// runs on its own thread, which alone enters the namespace.

#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agentlib/core/InetChecksum.h"
#include "scan/TestNetwork.h"

// OtherIdentifier and OtherSequence: an echo reply from the target that
// answers no request of the worker's, as anyone may send. EchoRequest and
// TimestampRequest: instead of a reply, a request of the target's own with
// another identifier, which is no sign the target answers.
// UnreachableAboutUdp: a port unreachable about a UDP datagram of some other
// program's, not about the request.
enum class Reply {
    Echo,
    EchoAfter15ms,
    HostUnreachable,
    WrongSource,
    Short,
    Silent,
    OtherIdentifier,
    OtherSequence,
    EchoRequest,
    TimestampRequest,
    UnreachableAboutUdp
};

class IcmpResponder {
public:
    // The responder namespace's addresses and what each does.
    static std::map<std::string, Reply> plan() {
        return {{"198.19.1.2", Reply::EchoAfter15ms}, {"198.19.1.3", Reply::HostUnreachable},
                {"198.19.1.4", Reply::WrongSource},   {"198.19.1.6", Reply::Short},
                {"198.19.1.7", Reply::Echo},          {"198.19.1.8", Reply::Silent},
                {"198.19.1.9", Reply::OtherIdentifier}, {"198.19.1.10", Reply::OtherSequence},
                {"198.19.1.11", Reply::EchoRequest},   {"198.19.1.12", Reply::TimestampRequest},
                {"198.19.1.13", Reply::UnreachableAboutUdp}};
    }

    explicit IcmpResponder(int namespaceFd) : m_stop(eventfd(0, EFD_CLOEXEC)) {
        std::atomic<int> ready{0};
        m_thread = std::thread([this, namespaceFd, &ready] {
            int state = -1;
            if (setns(namespaceFd, CLONE_NEWNET) == 0) {
                m_in = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
                m_out = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
                if (m_in >= 0 && m_out >= 0) state = 1;
            }
            // `ready` lives only until the constructor returns.
            ready = state;
            ready.notify_all();
            if (state == 1) loop();
        });
        int state = 0;
        while ((state = ready.load()) == 0) ready.wait(0);
        m_ok = state == 1;
    }

    ~IcmpResponder() {
        uint64_t one = 1;
        (void)!write(m_stop, &one, sizeof one);
        if (m_thread.joinable()) m_thread.join();
        for (int fd : {m_in, m_out, m_stop}) {
            if (fd >= 0) close(fd);
        }
    }

    bool ok() const { return m_ok; }
    // Requests seen per target address.
    int requestsTo(const std::string& address) {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_requests[address];
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Due {
        Clock::time_point at;
        std::vector<unsigned char> packet;
        in_addr to;
    };

    void loop() {
        std::map<std::string, Reply> replies = plan();
        std::deque<Due> due;
        for (;;) {
            int waitMs = -1;
            if (!due.empty()) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due.front().at - Clock::now());
                waitMs = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
            }
            pollfd fds[2] = {{m_in, POLLIN, 0}, {m_stop, POLLIN, 0}};
            poll(fds, 2, waitMs);
            if (fds[1].revents != 0) return;
            while (!due.empty() && due.front().at <= Clock::now()) {
                send(due.front().packet, due.front().to);
                due.pop_front();
            }
            if ((fds[0].revents & POLLIN) == 0) continue;
            unsigned char buffer[2048];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            ssize_t n = recvfrom(m_in, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 28) continue;
            size_t ipLength = static_cast<size_t>(buffer[0] & 0x0F) * 4;
            if (static_cast<size_t>(n) < ipLength + 8 || buffer[ipLength] != 8) continue;
            in_addr target{};
            std::memcpy(&target, buffer + 16, 4);
            std::string targetText = inet_ntoa(target);
            {
                std::lock_guard<std::mutex> guard(m_lock);
                ++m_requests[targetText];
            }
            auto it = replies.find(targetText);
            if (it == replies.end() || it->second == Reply::Silent) continue;
            const unsigned char* request = buffer + ipLength;
            size_t requestLength = static_cast<size_t>(n) - ipLength;
            std::vector<unsigned char> icmp;
            in_addr source = target;
            switch (it->second) {
                case Reply::Echo:
                case Reply::EchoAfter15ms:
                case Reply::WrongSource:
                    icmp.assign(request, request + requestLength);
                    icmp[0] = 0;
                    if (it->second == Reply::WrongSource) inet_aton("198.19.1.5", &source);
                    break;
                case Reply::OtherIdentifier:
                case Reply::OtherSequence:
                    icmp.assign(request, request + requestLength);
                    icmp[0] = 0;
                    // Requests carry odd identifiers and sequence 0.
                    if (it->second == Reply::OtherIdentifier) icmp[4] ^= 0x01;
                    if (it->second == Reply::OtherSequence) icmp[7] = 1;
                    break;
                case Reply::EchoRequest:
                    // The worker's own request mirrored, another identifier.
                    icmp.assign(request, request + requestLength);
                    icmp[4] ^= 0x01;
                    break;
                case Reply::TimestampRequest:
                    // Type 13, another identifier.
                    icmp.assign(20, 0);
                    icmp[0] = 13;
                    std::memcpy(&icmp[4], request + 4, 4);
                    icmp[4] ^= 0x01;
                    break;
                case Reply::HostUnreachable:
                    icmp.assign(8, 0);
                    icmp[0] = 3;
                    icmp[1] = 1;
                    icmp.insert(icmp.end(), buffer, buffer + ipLength + 8);
                    break;
                case Reply::UnreachableAboutUdp:
                    icmp.assign(8, 0);
                    icmp[0] = 3;
                    icmp[1] = 3;
                    icmp.insert(icmp.end(), buffer, buffer + ipLength + 8);
                    icmp[8 + 9] = IPPROTO_UDP;
                    break;
                case Reply::Short:
                    icmp.assign({0, 0, 0, 0});
                    break;
                case Reply::Silent:
                    break;
            }
            if (icmp.size() >= 4) {
                icmp[2] = icmp[3] = 0;
                auto sum = static_cast<uint16_t>(inetChecksum(icmp.data(), static_cast<int>(icmp.size())));
                std::memcpy(&icmp[2], &sum, 2);
            }
            std::vector<unsigned char> packet = ipPacket(source, from.sin_addr, icmp);
            if (it->second == Reply::EchoAfter15ms) {
                due.push_back(Due{Clock::now() + std::chrono::milliseconds(15), packet, from.sin_addr});
            } else {
                send(packet, from.sin_addr);
            }
        }
    }

    static std::vector<unsigned char> ipPacket(in_addr source, in_addr destination,
                                               const std::vector<unsigned char>& icmp) {
        std::vector<unsigned char> packet(20, 0);
        packet[0] = 0x45;
        packet[8] = 64;
        packet[9] = IPPROTO_ICMP;
        std::memcpy(&packet[12], &source, 4);
        std::memcpy(&packet[16], &destination, 4);
        packet.insert(packet.end(), icmp.begin(), icmp.end());
        uint16_t total = htons(static_cast<uint16_t>(packet.size()));
        std::memcpy(&packet[2], &total, 2);
        return packet;
    }

    void send(const std::vector<unsigned char>& packet, in_addr to) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr = to;
        sendto(m_out, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }

    int m_stop;
    int m_in = -1;
    int m_out = -1;
    bool m_ok = false;
    std::thread m_thread;
    std::mutex m_lock;
    std::map<std::string, int> m_requests;
};
