#pragma once
// Pieces shared by the actor benchmarks: one actor system for the whole
// program, a small test message and the process's resident memory.

#include <cstdio>
#include <mutex>

#include "agentlib/actor/Actor.h"
#include "agentlib/actor/ActorSystem.h"

class QuietRoot : public Actor {};

inline void ensureSystem() {
    static std::once_flag once;
    std::call_once(once, [] { startActorSystem(Props::props<QuietRoot>()); });
}

inline MessagePtr payload() {
    auto message = newMessage(Message::kInternalId);
    message->protocol.mutable_v1()->mutable_internal()->mutable_test()->set_op(TestProtobuf_Op_TEST_VALUE);
    return message;
}

inline long rssKb() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return resident * 4;
}
