#include "agentlib/scan/Readiness.h"

#include <poll.h>

#include "agent/v1/agent.pb.h"
#include "agentlib/net/SocketUtils.h"

int readyNow(int fd, int ops) {
    short events = 0;
    if (ops & 1) events |= POLLIN;
    if (ops & 2) events |= POLLOUT;
    if (ops & 4) events |= POLLPRI;
    const short revents = SocketUtils::pollOnce(fd, events);
    if (revents & (POLLERR | POLLHUP)) return ops;
    int ready = 0;
    if (revents & POLLIN) ready |= 1;
    if (revents & POLLOUT) ready |= 2;
    if (revents & POLLPRI) ready |= 4;
    return ready & ops;
}

std::shared_ptr<Message const> readinessReply(int fd, int ops) {
    auto reply = newMessage(Message::kInternalId);
    SelecterMessage* selecter = reply->protocol.mutable_v1()->mutable_internal()->mutable_selecter();
    selecter->set_fd(fd);
    selecter->set_ops(ops);
    return reply;
}

bool anyReady(const MessagePtr& reply) { return reply->v1().internal().selecter().ops() != 0; }
