#pragma once
// The process's one ICMP pinger ("IcmpWorker"). Each `ping` request sends
// echo, timestamp and/or address-mask requests to its target and gets
// exactly one `ping_result` back: ONLINE on a reply, OFFLINE at its deadline,
// FAILED when it could not be sent or cannot be served. Replies are matched
// by source address, or by identifier and source with
// ScanService.measure-latency. All waiting goes through the select engine.

#include <Poco/Net/IPAddress.h>

#include <cstdint>
#include <memory>

#include "agent/v1/nmap.pb.h"
#include "agentlib/actor/Actor.h"
#include "agentlib/scan/IcmpPacket.h"
#include "agentlib/scan/IcmpSocket.h"
#include "agentlib/scan/PingBook.h"

class NmapPingWorker : public Actor {
public:
    using Actor::receive;

    // Opens the socket when the actor is made.
    static Props props();
    // With a socket opened by the caller (tests open it inside their own
    // network namespace).
    static Props props(IcmpChannel channel);

    explicit NmapPingWorker(IcmpChannel channel);

    void preStart() override;
    void receive(int id, const NmapMsg& message) override;
    // One pass per select reply: read, expire, wait again.
    void receive(const SelecterMessage& message) override;
    // Answers the sender with the number of requests and packets it still
    // tracks, as a test value.
    void receive(const TestProtobuf& message) override;

private:
    struct Outcome {
        NmapPingResult::StatusType status;
        int failure = 0;
        int latency = -1;
        int type = -1;
        int code = -1;
    };

    void accept(int id, const NmapPing& ping);
    int sendIcmp(const Poco::Net::IPAddress& ip, IcmpKind kind);
    // The switches a read depends on, from the configuration.
    void readSwitches();
    void readReplies();
    void handleDatagram(const unsigned char* data, size_t length, const Poco::Net::IPAddress& source);
    void expire();
    void rearm();
    void waitUntil(int64_t deadline);
    PingBook::PendingIt complete(PingBook::PendingIt pending, const Outcome& outcome);
    void answer(int32_t requestId, const ActorRef& requester, const InetAddr& address, const Outcome& outcome);
    void refuse(int id, const InetAddr& address, int failure, const std::string& why);

    std::shared_ptr<Poco::Net::RawSocket> m_rawSocket;
    int64_t m_nextDeadline = PingBook::kNoDeadline;
    PingBook m_book;
    IcmpSocketMode m_mode;
    std::string m_socketProblem;
    // Switches read once per pass and before the read that follows a request.
    bool m_measureLatency = false;
    bool m_checkCode = false;
    bool m_icmpDebug = false;
    bool m_alwaysRead = false;
    uint64_t m_switchesReadAt = 0;
};
