#pragma once
// The "Selecter" actor: keeps every pending readiness request, registers
// each fd with the engine under the union of the directions its requests
// want, and runs one engine wait per DoSelect cycle while anything is
// pending. Every request gets at most one reply: the ready directions, 0 on
// time-out, 7 at once for a request without directions, or its own message
// back as the acknowledgement of a CANCEL.
//
// Requesters are not watched: a watch and an unwatch per request are two
// more runs of the requester's cell, on every select round of every socket.
// A requester that has ended is seen by its cell's state instead: a sweep
// after each cycle's wait drops its requests without replies, as its
// terminated notice would have after that same wait; with very many
// requesters sweeps are spaced out, and a request whose socket turns ready
// or whose time is up meanwhile is dropped when it would be answered.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agentlib/actor/Actor.h"
#include "agentlib/net/PollEngine.h"
#include "agentlib/runtime_services/NamedTick.h"

// One pending request: its deadline (steady-clock microseconds, 0: none) and
// the request as received, which holds the socket reference.
struct SelectRequest {
    int64_t deadline = 0;
    MessagePtr request;
};

class SelectActor : public Actor {
public:
    using Actor::receive;

    enum UnknownFdMode { NO_CHECK_FDS = 0, CHECK_FDS = 1, CHECK_FDS_AND_LOG = 2 };

    // The one select cycle tick; recognised by identity.
    static constinit inline const NamedTick DoSelect{"DoSelect"};

    // The engine stays its owner's; it must outlive the actor.
    static Props props(PollEngine* engine);
    explicit SelectActor(PollEngine* engine);
    ~SelectActor() override;

    void receiveSingleton(std::shared_ptr<Message const> const& message) override;
    void receive(const SelecterMessage& message) override;
    void terminated() override;

private:
    // A reply decided in a cycle, sent once the engine is done with fd; the
    // request keeps its socket open until then.
    struct Answer {
        ActorRef requester;
        int fd;
        int ops;  // -1: the requester has ended, the request only goes
        MessagePtr request;
    };

    void cancel(const ActorRef& requester, int fd);
    void replyAtOnce(const ActorRef& requester);
    void registerRequest(const ActorRef& requester, const SelecterMessage& message);
    void runCycle();
    // Erases fd from requester's fd set, and the requester when it empties.
    void forgetRequesterFd(const ActorRef& requester, int fd);
    // Drops every request of an ended requester, without replies.
    void dropRequester(const ActorRef& ended);
    // After a wait: drops the requests of requesters that have ended (see
    // the spacing of sweeps in the source).
    void sweepEndedRequesters(int64_t now);
    // After requests of fd went away: the engine keeps the rest, or drops fd.
    void updateEngineAfterRemoval(int fd);
    void reply(const ActorRef& requester, int fd, int ops);
    // Stores or replaces requester's request for fd, keeping the deadline index.
    void storeRequest(std::map<ActorRef, SelectRequest>& requests, int fd, const ActorRef& requester,
                      SelectRequest request);
    // Erases one request of fd, keeping the deadline index; returns the next.
    std::map<ActorRef, SelectRequest>::iterator eraseRequest(std::map<ActorRef, SelectRequest>& requests, int fd,
                                                             std::map<ActorRef, SelectRequest>::iterator request);
    // Answers or keeps each request of one fd; false when none is left.
    bool settleFd(int fd, std::map<ActorRef, SelectRequest>& requests, int readyOps, int64_t now, std::string& trace,
                  std::vector<Answer>& answers);

    PollEngine* m_engine;
    std::map<int, std::map<ActorRef, SelectRequest>> m_requests;
    std::map<ActorRef, std::set<int>> m_requesterFds;
    bool m_cycleScheduled = false;
    // (deadline, fd) of every request that has a deadline: a cycle finds its
    // horizon and the expired requests without visiting every pending one.
    std::multiset<std::pair<int64_t, int>> m_deadlines;
    // "Selecter.check-for-unknown-fds" as the last cycle read it.
    int m_unknownFdMode;
    // The last registrant of each fd while unknown fds are checked, for log
    // lines only.
    std::map<int, std::string> m_fdOwners;
    // Steady-clock microseconds of the last sweep for ended requesters.
    int64_t m_lastSweep = 0;
};
