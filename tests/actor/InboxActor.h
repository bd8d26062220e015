#pragma once
// An inbox actor: it keeps every message it receives, with its sender, until
// a test takes it, so that the test decides when each is released.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "actor/ActorTestSupport.h"

// What an inbox actor got: the message and its sender.
struct Received {
    MessagePtr message;
    ActorRef sender;
};

// Keeps everything its actor receives until a test takes it.
class Inbox {
public:
    void put(Received item) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_items.push_back(std::move(item));
        m_changed.notify_all();
    }

    // Takes the first message that satisfies `match`, waiting for it; an empty
    // result after the hang guard.
    Received take(const std::function<bool(const Message&)>& match) {
        std::unique_lock<std::mutex> lock(m_lock);
        Received found;
        m_changed.wait_for(lock, kHangGuard, [&] {
            for (auto it = m_items.begin(); it != m_items.end(); ++it) {
                if (match(*it->message)) {
                    found = std::move(*it);
                    m_items.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Messages matching `match` held now, without waiting.
    size_t count(const std::function<bool(const Message&)>& match) {
        std::lock_guard<std::mutex> guard(m_lock);
        size_t n = 0;
        for (const auto& item : m_items) n += match(*item.message) ? 1 : 0;
        return n;
    }

    // Everything held now, without taking it.
    std::vector<Received> all() {
        std::lock_guard<std::mutex> guard(m_lock);
        return {m_items.begin(), m_items.end()};
    }

    void clear() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_items.clear();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Received> m_items;
};

// The props of an actor that puts every message it gets into `inbox`.
inline Props inboxProps(std::shared_ptr<Inbox> inbox) {
    return scripted([inbox](ScriptedActor& actor) {
        actor.onMessage = [inbox](const MessagePtr& message) { inbox->put(Received{message, Actor::sender()}); };
        actor.onTerminated = [] {};
    });
}
