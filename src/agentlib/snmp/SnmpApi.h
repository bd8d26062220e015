#pragma once
// The SNMP engine as the process-wide SNMP worker sees it: requests go in
// with an owned reply message, and each is answered exactly once (result,
// failure or no_result) by a tell to its requester, unless the requester was
// cancelled first.
//
// The engine waits on its sockets through the process's select actor. Each
// readiness reply (a SelecterMessage) that reaches the owning actor goes to
// onSelectReply; the engine then reads what arrived, expires what timed out,
// sends held requests and asks the select actor again while anything is
// outstanding. The one exception: a requester's next request to the same
// device with nothing else in flight (a walk's next step) is waited for on
// the calling thread for at most a millisecond, and may be answered before
// request returns.

#include <memory>
#include <stdexcept>
#include <string>

#include "agent/v1/internal.pb.h"
#include "agent/v1/snmp.pb.h"
#include "agentlib/actor/ActorRef.h"
#include "agentlib/actor/Message.h"

// A request the engine cannot build; nothing of it stays in the engine.
class SnmpApiException : public std::runtime_error {
public:
    explicit SnmpApiException(const std::string& text) : std::runtime_error("SnmpApiException: " + text) {}
};

// The answer to a request its device never answered: `no_result`, as
// requesters have always had it, in a message of its own kind so that a walk
// can tell a time-out from a device at the end of its MIB.
class SnmpTimedOutAnswer : public Message {
public:
    explicit SnmpTimedOutAnswer(const Message& reply) : Message(reply) {
        protocol.mutable_v1()->mutable_snmp()->mutable_no_result();
    }
};

inline bool isSnmpTimeout(const Message& message) {
    return dynamic_cast<const SnmpTimedOutAnswer*>(&message) != nullptr;
}

class SnmpApi {
public:
    virtual ~SnmpApi();

    // Sends the request, holds it back (SnmpService.max-requests), or answers
    // it at once with a failure. Throws SnmpApiException for an unbuildable
    // request. True when at least one request is outstanding afterwards.
    virtual bool request(const ActorRef& requester, const SnmpRequest& request, std::shared_ptr<Message> reply) = 0;
    // One pass without waiting: answers, timeouts, then held requests.
    virtual bool processEvents() = 0;
    // Outstanding answers due to the requester are dropped; held ones still go out.
    virtual void cancelRequester(const ActorRef& requester) = 0;
    virtual void onWorkerStopped() = 0;
    virtual void onTimeout() = 0;
    virtual void queueDebug() {}
    virtual void applyLenientTimeMode() {}
    // Frees what devices no longer asked hold (sockets of idle sessions).
    virtual void closeIdleSessions() {}
    virtual void resetTarget(const SnmpResetTarget&) {}
    // A readiness reply of the select actor; false when the descriptor is not
    // the engine's. Otherwise runs processEvents and returns its result.
    virtual bool onSelectReply(const SelecterMessage&) { return false; }
};

// Makes the reply's snmp case `failure`: text, packets n/n, log false.
void fillSnmpFailure(const std::string& text, Message& reply, int packets);
