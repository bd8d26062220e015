#pragma once
// Runs one command the cloud sent (gate `cmd`) on the collector's machine
// and answers `cmd_output` with the same id to its sender (the agent actor),
// then stops. UNIX commands run through /bin/sh, AGENT commands through the
// agent's own executable in the shell's command mode; WIN commands are
// refused on this system.
//
// A run has a time limit ("CommandExecutor.timeout-ms"; the program and
// what it started are killed and the answer is "Failed: timed out") and an
// output cap ("CommandExecutor.max-output-bytes"; the rest is dropped and
// a note says how much).

#include <cstdint>
#include <string>

#include "agentlib/actor/Actor.h"

class CommandExecutorActor : public Actor {
public:
    static Props props();

    using Actor::receive;
    void receive(std::shared_ptr<Message const> const& message) override;

    void sendOutput(const std::string& text);

private:
    void run(const std::string& program, const std::vector<std::string>& args);

    int64_t m_commandId = -1;
    ActorRef m_replyTo;
};
