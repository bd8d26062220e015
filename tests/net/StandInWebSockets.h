#pragma once
// Stand-ins for the WebSocket children a forwarder makes: installed as
// ActorProps::baseWebSocket, each records what it was asked for (request,
// credential, its own ref) and puts every message it is told into one
// inbox, so that a test plays the connection's side itself.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

#include "actor/InboxActor.h"
#include "agent/v1/http.pb.h"
#include "agentlib/runtime_services/ActorProps.h"

class StandInWebSockets {
public:
    struct Child {
        HttpRequest request;
        std::string user;
        std::string password;
        ActorRef ref;
    };

    // Makes every WebSocket child of `sockets` until the placeholders are
    // put back.
    static void install(const std::shared_ptr<StandInWebSockets>& sockets) {
        ActorProps::baseWebSocket = [sockets](HttpRequest const& request, std::string const& user,
                                              std::string const& password, int const&, int const&, bool const&,
                                              bool const&, std::string) {
            return Props([=]() -> Actor* {
                auto* actor = new ScriptedActor();
                actor->onStart = [=] { sockets->add(Child{request, user, password, Actor::self()}); };
                actor->onMessage = [=](const MessagePtr& m) { sockets->inbox->put(Received{m, Actor::self()}); };
                return static_cast<Actor*>(actor);
            });
        };
    }

    // The n-th child made (0-based), waited for; empty after a wait in vain,
    // which fails the test at the caller's line.
    Child child(size_t n, std::source_location where = std::source_location::current()) {
        std::unique_lock<std::mutex> lock(m_lock);
        if (!m_changed.wait_for(lock, kHangGuard, [&] { return m_children.size() > n; })) {
            ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "no WebSocket child " << n;
            return Child{};
        }
        return m_children[n];
    }

    size_t count() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_children.size();
    }

    // Held refs and messages would keep cells alive past the system's end.
    void clear() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_children.clear();
        }
        inbox->clear();
    }

    // What the children were told, with the child as sender.
    const std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();

private:
    void add(Child child) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_children.push_back(std::move(child));
        m_changed.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Child> m_children;
};
