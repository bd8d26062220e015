#pragma once
// An actor with no state that logs whatever it receives and answers nothing.
// The factory hooks hand it out where no real actor kind is plugged in.

#include <string>

#include "agentlib/actor/Actor.h"
#include "agentlib/actor/Props.h"

class ErrorActor : public Actor {
public:
    using Actor::receive;
    void receive(std::shared_ptr<Message const> const& message) override;
};

// Stands in for a hook whose real actor kind exists but was not registered
// by the process: a wiring gap, which says so (naming the hook) once, as the
// actor is created, and is not left to show only as requests that never get
// an answer.
class PlaceholderActor : public ErrorActor {
public:
    explicit PlaceholderActor(std::string hook) : m_hook(std::move(hook)) {}
    void preStart() override;

private:
    std::string m_hook;
};

Props placeholderProps(const std::string& hook);
