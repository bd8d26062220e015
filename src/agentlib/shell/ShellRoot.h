#pragma once
// The root actor of the diagnostic shell's process: sets up console logging,
// creates the shell ("Shell") and watches it; when the shell ends, so does
// the actor system.

#include <string>

#include "agentlib/actor/Actor.h"

class ShellRoot : public Actor {
public:
    explicit ShellRoot(std::string commandText) : m_commandText(std::move(commandText)) {}

    // `commandText`: "" for the interactive shell, else the -cmd text.
    static Props props(const std::string& commandText);

    void preStart() override;
    void terminated() override;

private:
    void childTerminated();

    std::string m_commandText;
    ActorRef m_shell;
};
