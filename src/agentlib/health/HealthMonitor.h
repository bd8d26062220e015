#pragma once
// The process-wide health reporter: keeps the latest metric of each type
// that other actors tell it, keeps a WebSocket to the tenant's health
// endpoint logged in with the tenant secret, and sends one report per
// period over it. It owns the connection and file-system monitors; when
// either ends, the reporter ends, and its creator (the root) ends the
// process.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "agent/v1/health.pb.h"
#include "agentlib/actor/Actor.h"
#include "agentlib/runtime_services/NamedTick.h"
#include "agentlib/core/ExponentialBackoff.h"
#include "agentlib/health/HealthChannel.h"

class HealthMonitor : public Actor {
public:
    using Actor::receive;

    static Props props();
    HealthMonitor();

    void preStart() override;
    void postStop() override;
    void receiveSingleton(std::shared_ptr<Message const> const& message) override;
    void receive(const HealthMsg& message) override;
    void receive(const agent::auth::v1::AuthMsg& message) override;
    void receive(int id, const TcpEvent& event) override;
    void terminated() override;

    // Fills the report from the cache and the process's counters; false
    // (and nothing filled that counts) when the agent id or the domain
    // prefix is missing.
    bool fillHealthReport(HealthMsg& message) const;

    static constinit inline const NamedTick ConnectWebsocket{"ConnectWebsocket"};
    static constinit inline const NamedTick UploadHealthReport{"UploadHealthReport"};

private:
    void resetBackoff();
    void retry(const std::string& why);
    void connected();
    void received(const std::string& bytes);
    void sendHealthReport();
    void channelEnded();

    HealthChannel m_channel;
    ActorRef m_connectionMonitor;
    ActorRef m_fileSystemMonitor;
    ExponentialBackoff m_backoff;
    std::map<int, HealthMetric> m_metrics;
    int64_t m_connectTime;
};
