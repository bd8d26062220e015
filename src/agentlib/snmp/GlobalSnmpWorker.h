#pragma once
// The one actor of the process through which every SNMP request reaches the
// engine. It owns the engine, hands it requests, feeds it the select actor's
// readiness replies, and lets each device address have at most its rate of
// requests served per one-second refill; the rest wait in a queue per
// address. Limiting applies to the requests of the requesters whose
// settings switched it on (a session and its walkers each send their own),
// never to other sessions'; the first refill follows the switch at once.
//
// The engine never blocks the worker: it waits on its sockets through the
// select actor, whose readiness replies come here.
//
// Outside input never ends it: a request without a target, a rate without an
// address and an engine that refuses a request are answered or logged. The
// worker ending outside a shutdown ends the process, so that the watchdog
// starts a clean one.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "agent/v1/snmp.pb.h"
#include "agentlib/actor/Actor.h"
#include "agentlib/snmp/SnmpApi.h"

class GlobalSnmpWorker : public Actor {
public:
    using Actor::receive;
    using EngineFactory = std::function<std::unique_ptr<SnmpApi>()>;

    // What the queue report shows; readable from any thread.
    struct QueueStats {
        uint64_t maxQueueLen;
        uint64_t totalQueueLen;
        uint64_t addresses;
    };

    explicit GlobalSnmpWorker(EngineFactory factory);
    ~GlobalSnmpWorker() override;

    // The worker over the net-snmp engine.
    static Props props();
    // The worker over another engine (tests, benchmarks).
    static Props props(EngineFactory factory);

    // The figures of the process's worker (zeros before it started).
    static QueueStats queueStats();

    void preStart() override;
    void postStop() override;
    void receiveSingleton(std::shared_ptr<Message const> const& message) override;
    void receive(int id, const SnmpMsg& message) override;
    void receive(const SelecterMessage& message) override;
    void terminated() override;

private:
    struct QueuedRequest {
        int id;
        MessagePtr message;
        ActorRef requester;
    };

    void setRate(const SnmpSetRate& setRate);
    // Limiting for the requests of `requester` (a session or one of its
    // walkers), which its settings switch on or off.
    void setRateLimiting(const ActorRef& requester, bool on);
    // Serves at once what `requester` has queued.
    void releaseRequester(const ActorRef& requester);
    void admit(int id, const SnmpMsg& message);
    void serve(int id, const MessagePtr& message, const ActorRef& requester);
    void refill();
    void refresh();
    void armRefill();
    // Serves everything queued for the address at once.
    void release(const std::string& address);
    void publishStats();
    void afterEngineCall(bool outstanding, const ActorRef& requester);

    // Some requester is limited: the refill runs.
    bool m_useRateLimiting = false;
    std::set<ActorRef> m_limited;
    std::unique_ptr<SnmpApi> m_api;
    EngineFactory m_factory;
    // Keyed by the device's address bytes alone: port and host name share.
    std::map<std::string, int32_t> m_tokens;
    std::map<std::string, int32_t> m_rates;
    std::map<std::string, std::deque<QueuedRequest>> m_queues;
    std::set<ActorRef> m_watched;
    bool m_refillArmed = false;
    uint64_t m_maxQueueLen = 0;
    uint64_t m_totalQueueLen = 0;
};

// The text of an address in log lines: dotted decimal for four bytes, the
// usual IPv6 text for sixteen, "" without bytes.
std::string snmpAddressText(const std::string& addressBytes);
