#pragma once
// The child that Future::result waits on: it stores the first message it
// handles in the caller's slot and stops; its end releases the caller.

#include <memory>

#include "agentlib/actor/Actor.h"

class FutureWaiter : public Actor {
public:
    explicit FutureWaiter(std::shared_ptr<Message const>* slot) : m_slot(slot) {}

    static Props props(std::shared_ptr<Message const>* slot);

    using Actor::receive;
    void receive(std::shared_ptr<Message const> message) override;

private:
    std::shared_ptr<Message const>* m_slot;
    bool m_received = false;
};
