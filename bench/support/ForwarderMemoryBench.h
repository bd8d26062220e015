#pragma once
// What the forwarder memory benches share: the process's resident sizes and
// a waiter told when the forwarder has handled a marked message, so records
// go in chunks, each handled before the next is told. What is measured is
// then the forwarder's queue and buffer, not a mailbox the bench filled.

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>

#include "agentlib/actor/Actor.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/ActorSystem.h"

// kB of a line of /proc/self/status ("VmHWM", "VmRSS").
inline long statusKb(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

// Set `ackTo` of a message to `ref()`; `waitForAck()` returns once the last
// reference to it has gone, i.e. the forwarder handled everything told before.
class ForwarderAcks {
public:
    ForwarderAcks()
        : m_waiter(Actor::actorOf(Props([this]() -> Actor* { return new Waiter(this); }), rootActor(), "AckWaiter",
                                  defaultDispatcher())) {}
    ~ForwarderAcks() {
        m_waiter->tell(ActorRef(), Actor::POISON_PILL);
        ActorCell::awaitTermination(m_waiter);
    }
    ForwarderAcks(const ForwarderAcks&) = delete;
    ForwarderAcks& operator=(const ForwarderAcks&) = delete;

    const ActorRef& ref() const { return m_waiter; }
    void waitForAck() {
        std::unique_lock<std::mutex> guard(m_lock);
        const int wanted = ++m_expected;
        m_changed.wait(guard, [&] { return m_acks >= wanted; });
    }

private:
    class Waiter : public Actor {
    public:
        using Actor::receive;
        explicit Waiter(ForwarderAcks* owner) : m_owner(owner) {}
        void receive(std::shared_ptr<Message const> const&) override {
            std::lock_guard<std::mutex> guard(m_owner->m_lock);
            ++m_owner->m_acks;
            m_owner->m_changed.notify_all();
        }

    private:
        ForwarderAcks* m_owner;
    };

    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_acks = 0;
    int m_expected = 0;
    ActorRef m_waiter;
};
