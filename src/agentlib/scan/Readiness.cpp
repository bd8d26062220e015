#include "agentlib/scan/Readiness.h"

#include <poll.h>

#include "agent/v1/agent.pb.h"

int readyNow(int fd, int ops) {
    pollfd entry{fd, 0, 0};
    if (ops & 1) entry.events |= POLLIN;
    if (ops & 2) entry.events |= POLLOUT;
    if (ops & 4) entry.events |= POLLPRI;
    if (::poll(&entry, 1, 0) <= 0) return 0;
    if (entry.revents & (POLLERR | POLLHUP)) return ops;
    int ready = 0;
    if (entry.revents & POLLIN) ready |= 1;
    if (entry.revents & POLLOUT) ready |= 2;
    if (entry.revents & POLLPRI) ready |= 4;
    return ready & ops;
}

std::shared_ptr<Message const> readinessReply(int fd, int ops) {
    auto reply = newMessage(Message::kInternalId);
    SelecterMessage* selecter = reply->protocol.mutable_v1()->mutable_internal()->mutable_selecter();
    selecter->set_fd(fd);
    selecter->set_ops(ops);
    return reply;
}
