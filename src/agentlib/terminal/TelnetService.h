#pragma once
// The process-wide Telnet debug-shell listener ("TelnetService"): opens and
// closes its listener on the cloud's telnet_enable, answers with
// telnet_status, and gives each accepted connection a TelnetWorker.
//
// The listener opens only while "TelnetService.password" is set: the shell
// it leads to drives devices from inside the customer's network. It binds
// "TelnetService.bind-address" (all IPv4 interfaces by default), and holds
// at most "TelnetService.max-connections" connections (4 by default).

#include <Poco/Net/ServerSocket.h>

#include <memory>

#include "agentlib/actor/Actor.h"

class TelnetService : public Actor {
public:
    using Actor::receive;

    static constexpr int kDefaultPort = 23;
    static constexpr int kDefaultMaxConnections = 4;

    static Props props();
    TelnetService();

    void receive(int id, const GateMsg& message) override;
    void receive(const SelecterMessage& message) override;
    void terminated() override;
    ~TelnetService() override;

private:
    void enable(const GateTelnetEnable& request);
    void disable();
    void accept();
    void answer(bool enabled, int port, const std::string& failure);

    int32_t m_requestId = 0;
    ActorRef m_requester;
    std::shared_ptr<Poco::Net::ServerSocket> m_listener;
    bool m_disabling = false;
    int m_connections = 0;
};
