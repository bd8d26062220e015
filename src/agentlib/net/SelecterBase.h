#pragma once
// The readiness request side of the select actor. An actor that owns a
// socket calls select(socket, ops, timeoutMs) and later gets exactly one
// SelecterMessage back (ready bits, 0 on time-out), unless it replaces the
// request by a newer one for the same socket, withdraws it with CANCEL, or
// ends first; askSelect completes a future with the reply instead. The
// request holds a reference to the socket, so the socket outlives a pending
// request even when its owner drops it.

#include <memory>
#include <utility>

#include "agent/v1/internal.pb.h"
#include "agentlib/actor/Actor.h"
#include "agentlib/actor/Future.h"
#include "agentlib/actor/Message.h"
#include "agentlib/actor/Promise.h"
#include "agentlib/net/PocoHelpers.h"

class SelecterBase {
public:
    // A readiness request that keeps its socket alive.
    template <class T>
    class FdMessage : public Message {
    public:
        explicit FdMessage(std::shared_ptr<T> socket) : Message(kInternalId), m_socket(std::move(socket)) {}
        ~FdMessage() override { m_socket.reset(); }
        const std::shared_ptr<T>& socket() const { return m_socket; }

    private:
        std::shared_ptr<T> m_socket;
    };

    virtual void wakeup() = 0;
    virtual ~SelecterBase() = default;

    // Asks the installed select actor, with the current actor as requester.
    // ops 0 leaves `ops` out of the request; a negative timeout leaves
    // `timeout` out (no limit). Ends the process when no select front is
    // installed.
    template <class T>
    static void select(const std::shared_ptr<T>& socket, int ops, long long timeoutMs) {
        auto request = std::make_shared<FdMessage<T>>(socket);
        SelecterMessage* selecter = request->protocol.mutable_v1()->mutable_internal()->mutable_selecter();
        selecter->set_fd(pocoSockfd(*socket));
        if (ops != 0) selecter->set_ops(ops);
        if (timeoutMs >= 0) selecter->set_timeout(timeoutMs);
        sendRequest(std::move(request));
    }

    // The same request made by a new promise worker, whose future completes
    // with the reply (ops 0 on time-out), or fails with "future failed -
    // terminated from " and the select actor's path when that actor ends
    // first. No promise time-out: the request's own time-out bounds it.
    template <class T>
    static std::shared_ptr<Future> askSelect(const std::shared_ptr<T>& socket, int ops, long long timeoutMs) {
        return Promise::makePromise(
            [socket, ops, timeoutMs] {
                Actor::watch(installedSelectActor());
                select(socket, ops, timeoutMs);
            },
            -1);
    }

private:
    // The installed select actor; ends the process when there is none.
    static ActorRef installedSelectActor();
    // Tells the request to the select actor and wakes its engine.
    static void sendRequest(std::shared_ptr<Message const> request);
};
