#pragma once
// Runs the shell's ping command: sends one multi-address ping request to a
// discovery session of its own ("NmapPingSession"), prints one line per
// address when the round's results come, and repeats the same request one
// second after each round until the count is done; then it stops (the
// shell, which watches it, then reads its next command).

#include <cstdint>

#include "agentlib/actor/Actor.h"
#include "agentlib/runtime_services/NamedTick.h"

class PingActor : public Actor {
public:
    PingActor(MessagePtr request, ActorRef pinger, int count);

    static Props props(MessagePtr request, ActorRef pinger, int count);

    // The timer message between rounds ("NextPing").
    static constinit inline const NamedTick nextPing{"NextPing"};

    // The line part of one result: "\t<address> responded to ping [0 (Echo Reply), 0]" and the like.
    static std::string resultText(const NmapPingResult& result);

    using Actor::receive;
    void preStart() override;
    void receiveSingleton(std::shared_ptr<Message const> const& message) override;
    void receive(int id, const NmapMsg& message) override;
    void receive(const AgentProtobuf& message) override;

private:
    void sendRound();

    const MessagePtr m_request;
    const ActorRef m_pinger;
    int32_t m_count;
    ActorRef m_session;
    int64_t m_start;
};
