#pragma once
// An actor with no state that logs whatever it receives. It is what the
// placeholder factory hooks produce until a real actor kind is plugged in.

#include "agentlib/actor/Actor.h"

class ErrorActor : public Actor {
public:
    using Actor::receive;
    void receive(std::shared_ptr<Message const> const& message) override;
};
