#pragma once
// An inbox actor: it keeps every message it receives, with its sender, until
// a test takes it, so that the test decides when each is released.
//
// A test that waits for a message and never gets it fails where it waited:
// `take` reports the caller's line. A test that means "nothing of this kind"
// first waits for an event the unwanted message would have come before, then
// checks with `expectNone`, which does not wait.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <sstream>
#include <string>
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
    // `patience`: how long `take` waits; shorter only where a test checks a
    // wait in vain itself.
    explicit Inbox(std::chrono::milliseconds patience = kHangGuard) : m_patience(patience) {}

    void put(Received item) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_items.push_back(std::move(item));
        m_changed.notify_all();
    }

    // Takes the first message that satisfies `match`, waiting for it. After
    // the inbox's patience the test fails at the caller's line, with what the inbox
    // held, and the result is empty.
    Received take(const std::function<bool(const Message&)>& match,
                  std::source_location where = std::source_location::current()) {
        std::unique_lock<std::mutex> lock(m_lock);
        Received found;
        const bool got = m_changed.wait_for(lock, m_patience, [&] {
            for (auto it = m_items.begin(); it != m_items.end(); ++it) {
                if (match(*it->message)) {
                    found = std::move(*it);
                    m_items.erase(it);
                    return true;
                }
            }
            return false;
        });
        if (!got) {
            ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
                << "waited " << m_patience.count() << " ms in vain for a matching message; " << heldText();
        }
        return found;
    }

    // Fails the test at the caller's line when a message that satisfies
    // `match` is held now; waits for nothing.
    void expectNone(const std::function<bool(const Message&)>& match,
                    std::source_location where = std::source_location::current()) {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& item : m_items) {
            if (!match(*item.message)) continue;
            ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
                << "an unwanted message came: " << item.message->id << " "
                << item.message->protocol.ShortDebugString();
            return;
        }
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
    // What the inbox holds, for a failed wait (the lock held).
    std::string heldText() const {
        std::ostringstream text;
        text << m_items.size() << " other message(s) held";
        constexpr size_t kShown = 5;
        for (size_t i = 0; i < m_items.size() && i < kShown; ++i) {
            const Message& message = *m_items[i].message;
            text << "\n  " << message.id << " " << message.protocol.ShortDebugString().substr(0, 200);
        }
        return text.str();
    }

    const std::chrono::milliseconds m_patience;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Received> m_items;
};

// Waits until every message told to the inbox actor `actor` before this call
// has reached its `inbox`: a marker goes through its mailbox after them.
inline void drain(const ActorRef& actor, const std::shared_ptr<Inbox>& inbox,
                  std::source_location where = std::source_location::current()) {
    static std::atomic<int> next{1 << 20};
    const int value = next++;
    actor->tell(ActorRef(), testMessage(value));
    inbox->take(
        [value](const Message& m) { return m.v1().internal().has_test() && m.v1().internal().test().value() == value; },
        where);
}

// The props of an actor that puts every message it gets into `inbox`.
inline Props inboxProps(std::shared_ptr<Inbox> inbox) {
    return scripted([inbox](ScriptedActor& actor) {
        actor.onMessage = [inbox](const MessagePtr& message) { inbox->put(Received{message, Actor::sender()}); };
        actor.onTerminated = [] {};
    });
}
